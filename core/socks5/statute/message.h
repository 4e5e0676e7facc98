#pragma once
// The request (VER CMD RSV ATYP DST.ADDR DST.PORT) and the reply
// (VER REP RSV ATYP BND.ADDR BND.PORT).
#include <cstdint>
#include <span>
#include <vector>

#include "socks5/statute/addr.h"
#include "socks5/statute/constants.h"
#include "util/connection.h"

namespace zv::socks5::statute {

struct Request {
  uint8_t Version = VersionSocks5;
  uint8_t Command = CommandConnect;
  uint8_t Reserved = 0;
  AddrSpec DstAddr;

  // Client side; DstAddr.AddrType chooses the address form.
  std::vector<uint8_t> Bytes() const;
};

struct Reply {
  uint8_t Version = VersionSocks5;
  uint8_t Response = RepSuccess;
  uint8_t Reserved = 0;
  AddrSpec BndAddr;

  // The caller chooses BndAddr.AddrType so that it fits the address.
  std::vector<uint8_t> Bytes() const;
};

// VER must be 5 ("unrecognized SOCKS version[<n>]"); RSV is kept, not checked; an
// unknown ATYP fails with ErrUnrecognizedAddrType; the command is not checked.
// Read failures: "failed to get request version and command, <err>", "failed to
// get request RSV and address type, <err>", "failed to get request, <err>".
Result<Request> ParseRequest(std::span<const uint8_t> in, std::size_t* used = nullptr);
Task<Result<Request>> ParseRequest(Connection& c);

// Client side: the same layout, with "reply" in the read-failure texts.
Result<Reply> ParseReply(std::span<const uint8_t> in, std::size_t* used = nullptr);
Task<Result<Reply>> ParseReply(Connection& c);

namespace detail {
// Steps: VER+CMD, RSV+ATYP, then the address and port (for a name: its length
// byte, then the name and port).
template <bool kReply>
class AddrMessageDecoder {
 public:
  using Value = std::conditional_t<kReply, Reply, Request>;
  std::size_t Want() const;
  Result<void> Feed(std::span<const uint8_t> b);
  Error ReadError(const Error& e) const;
  Value Take();

 private:
  enum Step { kVerCmd, kRsvAtyp, kNameLen, kAddrPort, kDone };
  Step step_ = kVerCmd;
  uint8_t ver_ = 0, cmd_ = 0, rsv_ = 0, atyp_ = 0;
  std::size_t addr_len_ = 0;
  AddrSpec addr_;
};
extern template class AddrMessageDecoder<false>;
extern template class AddrMessageDecoder<true>;
}  // namespace detail

}  // namespace zv::socks5::statute
