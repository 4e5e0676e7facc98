#pragma once
// Username/password sub-negotiation: VER ULEN UNAME PLEN PASSWD from the
// client, VER STATUS back.
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "socks5/statute/constants.h"
#include "util/connection.h"

namespace zv::socks5::statute {

struct UserPassRequest {
  uint8_t Ver = UserPassAuthVersion;
  uint8_t Ulen = 0;
  uint8_t Plen = 0;
  std::vector<uint8_t> User;
  std::vector<uint8_t> Pass;

  // User and password are cut to 255 bytes each.
  static UserPassRequest New(std::string_view user, std::string_view pass);
  std::vector<uint8_t> Bytes() const;
};

struct UserPassReply {
  uint8_t Ver = UserPassAuthVersion;
  uint8_t Status = AuthSuccess;

  std::array<uint8_t, 2> Bytes() const { return {Ver, Status}; }
};

// A version other than 1 fails with "unsupported auth version: <n>"; read errors come back as they
// are.
Result<UserPassRequest> ParseUserPassRequest(std::span<const uint8_t> in,
                                             std::size_t* used = nullptr);
Task<Result<UserPassRequest>> ParseUserPassRequest(Connection& c);

// Client side: the server's verdict.
Result<UserPassReply> ParseUserPassReply(std::span<const uint8_t> in, std::size_t* used = nullptr);
Task<Result<UserPassReply>> ParseUserPassReply(Connection& c);

namespace detail {
class UserPassRequestDecoder {
 public:
  using Value = UserPassRequest;
  std::size_t Want() const;
  Result<void> Feed(std::span<const uint8_t> b);
  Error ReadError(const Error& e) const { return e; }
  Value Take() { return std::move(v_); }

 private:
  int step_ = 0;
  Value v_;
};

class UserPassReplyDecoder {
 public:
  using Value = UserPassReply;
  std::size_t Want() const { return done_ ? 0 : 2; }
  Result<void> Feed(std::span<const uint8_t> b);
  Error ReadError(const Error& e) const { return e; }
  Value Take() { return v_; }

 private:
  bool done_ = false;
  Value v_;
};
}  // namespace detail

}  // namespace zv::socks5::statute
