#pragma once
// Method negotiation: VER NMETHODS METHODS from the client, VER METHOD back.
#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "socks5/statute/constants.h"
#include "util/connection.h"

namespace zv::socks5::statute {

struct MethodRequest {
  uint8_t Ver = VersionSocks5;
  uint8_t NMethods = 0;
  std::vector<uint8_t> Methods;

  static MethodRequest New(uint8_t ver, std::vector<uint8_t> methods);
  std::vector<uint8_t> Bytes() const;
};

struct MethodReply {
  uint8_t Ver = VersionSocks5;
  uint8_t Method = MethodNoAuth;

  std::array<uint8_t, 2> Bytes() const { return {Ver, Method}; }
};

// The version is not checked here; the server does that. Read errors come back as they are.
Result<MethodRequest> ParseMethodRequest(std::span<const uint8_t> in, std::size_t* used = nullptr);
Task<Result<MethodRequest>> ParseMethodRequest(Connection& c);

// Client side: the server's method selection.
Result<MethodReply> ParseMethodReply(std::span<const uint8_t> in, std::size_t* used = nullptr);
Task<Result<MethodReply>> ParseMethodReply(Connection& c);

namespace detail {
class MethodRequestDecoder {
 public:
  using Value = MethodRequest;
  std::size_t Want() const;
  Result<void> Feed(std::span<const uint8_t> b);
  Error ReadError(const Error& e) const { return e; }
  Value Take() { return std::move(v_); }

 private:
  int step_ = 0;
  Value v_;
};

class MethodReplyDecoder {
 public:
  using Value = MethodReply;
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
