/*
 * Writes and reads requests and replies, which share one layout, so a single serialiser and a
 * single decoder template serve both. The template flag changes the result type and the wording of
 * read failures, not the steps. DecodeBytes and DecodeStream alternate Want and Feed until kDone,
 * then call Take once, which moves the address out of the decoder.
 */
#include "socks5/statute/message.h"

#include "socks5/statute/decode.h"

namespace zv::socks5::statute {

namespace {
std::vector<uint8_t> Serialise(uint8_t ver, uint8_t code, uint8_t rsv, const AddrSpec& a) {
  std::vector<uint8_t> out{ver, code, rsv, a.AddrType};
  AppendAddrAndPort(out, a);
  return out;
}
}  // namespace

std::vector<uint8_t> Request::Bytes() const {
  return Serialise(Version, Command, Reserved, DstAddr);
}
std::vector<uint8_t> Reply::Bytes() const {
  return Serialise(Version, Response, Reserved, BndAddr);
}

namespace detail {

template <bool kReply>
std::size_t AddrMessageDecoder<kReply>::Want() const {
  switch (step_) {
    case kVerCmd:
    case kRsvAtyp:
      return 2;
    case kNameLen:
      return 1;
    case kAddrPort:
      // Address and port arrive in one step, so even an empty name still wants 2 bytes. The
      // longest name gives 255 + 2 = 257, exactly kMaxStep; a larger step would overrun the buffer
      // in DecodeStream.
      return addr_len_ + 2;
    default:
      return 0;
  }
}

template <bool kReply>
Result<void> AddrMessageDecoder<kReply>::Feed(std::span<const uint8_t> b) {
  switch (step_) {
    case kVerCmd:
      ver_ = b[0];
      cmd_ = b[1];
      if (ver_ != VersionSocks5)
        return Err("unrecognized SOCKS version[" + std::to_string(ver_) + "]");
      step_ = kRsvAtyp;
      break;
    case kRsvAtyp:
      rsv_ = b[0];
      atyp_ = b[1];
      switch (atyp_) {
        case ATYPIPv4:
          addr_len_ = 4;
          step_ = kAddrPort;
          break;
        case ATYPIPv6:
          addr_len_ = 16;
          step_ = kAddrPort;
          break;
        case ATYPDomain:
          // The name's size is not known yet, so its length byte is read as a step of its own
          // before addr_len_ can be used.
          step_ = kNameLen;
          break;
        default:
          return Err(ErrUnrecognizedAddrType());
      }
      break;
    case kNameLen:
      addr_len_ = b[0];
      step_ = kAddrPort;
      break;
    default: {
      // The port sits right behind the address: for IPv4 it is b[4] and b[5], and 0x01 0xBB gives
      // 443.
      uint16_t port = uint16_t(b[addr_len_] << 8 | b[addr_len_ + 1]);
      addr_ = MakeAddrSpec(atyp_, b.first(addr_len_), port);
      step_ = kDone;
      break;
    }
  }
  return {};
}

template <bool kReply>
Error AddrMessageDecoder<kReply>::ReadError(const Error& e) const {
  const std::string what = kReply ? "failed to get reply" : "failed to get request";
  switch (step_) {
    case kVerCmd:
      return Wrap(what + (kReply ? " version and code, " : " version and command, "), e);
    case kRsvAtyp:
      return Wrap(what + " RSV and address type, ", e);
    default:
      // Covers both the name's length byte and the address with its port.
      return Wrap(what + ", ", e);
  }
}

template <bool kReply>
typename AddrMessageDecoder<kReply>::Value AddrMessageDecoder<kReply>::Take() {
  // The braces fill fields by position, so Request and Reply must both keep the order version,
  // command or response, reserved, address.
  return Value{ver_, cmd_, rsv_, std::move(addr_)};
}

// The member definitions live in this source file and the header declares both instantiations
// extern, so these two lines supply the code that other sources link to.
template class AddrMessageDecoder<false>;
template class AddrMessageDecoder<true>;

}  // namespace detail

Result<Request> ParseRequest(std::span<const uint8_t> in, std::size_t* used) {
  return DecodeBytes(detail::AddrMessageDecoder<false>{}, in, used);
}
Task<Result<Request>> ParseRequest(Connection& c) {
  return DecodeStream(detail::AddrMessageDecoder<false>{}, c);
}
Result<Reply> ParseReply(std::span<const uint8_t> in, std::size_t* used) {
  return DecodeBytes(detail::AddrMessageDecoder<true>{}, in, used);
}
Task<Result<Reply>> ParseReply(Connection& c) {
  return DecodeStream(detail::AddrMessageDecoder<true>{}, c);
}

}  // namespace zv::socks5::statute
