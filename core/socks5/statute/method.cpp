/*
 * Builds and reads the two messages that settle the authentication method. The parse functions
 * differ only in the decoder and the driver they pair: bytes from a span or from a connection. The
 * request decoder counts through its steps, while the reply is a single two-byte step.
 */
#include "socks5/statute/method.h"

#include "socks5/statute/decode.h"

namespace zv::socks5::statute {

MethodRequest MethodRequest::New(uint8_t ver, std::vector<uint8_t> methods) {
  // Without the cut, 256 methods would make NMethods wrap to 0 while the bytes still followed.
  if (methods.size() > 255) methods.resize(255);
  MethodRequest m;
  m.Ver = ver;
  // The count must be taken before the vector is moved away on the next line.
  m.NMethods = uint8_t(methods.size());
  m.Methods = std::move(methods);
  return m;
}

std::vector<uint8_t> MethodRequest::Bytes() const {
  std::vector<uint8_t> out{Ver, NMethods};
  out.insert(out.end(), Methods.begin(), Methods.end());
  return out;
}

namespace detail {

// Steps: VER (one byte), NMETHODS (one byte), METHODS.
std::size_t MethodRequestDecoder::Want() const {
  switch (step_) {
    case 0:
    case 1:
      return 1;
    case 2:
      return v_.NMethods;
    default:
      return 0;
  }
}

Result<void> MethodRequestDecoder::Feed(std::span<const uint8_t> b) {
  // The step advances before the case body runs, so an assignment to step_ inside a case has the
  // last word.
  switch (step_++) {
    case 0:
      v_.Ver = b[0];
      break;
    case 1:
      v_.NMethods = b[0];
      // With 05 00 the step goes from 1 to 2 and then to 3 here, leaving Methods empty.
      if (v_.NMethods == 0) step_ = 3;
      break;
    default:
      v_.Methods.assign(b.begin(), b.end());
      break;
  }
  return {};
}

// Neither byte is judged: 05 FF parses without error, and the caller must check Method for the
// refusal.
Result<void> MethodReplyDecoder::Feed(std::span<const uint8_t> b) {
  v_.Ver = b[0];
  v_.Method = b[1];
  done_ = true;
  return {};
}

}  // namespace detail

Result<MethodRequest> ParseMethodRequest(std::span<const uint8_t> in, std::size_t* used) {
  return DecodeBytes(detail::MethodRequestDecoder{}, in, used);
}
Task<Result<MethodRequest>> ParseMethodRequest(Connection& c) {
  return DecodeStream(detail::MethodRequestDecoder{}, c);
}
Result<MethodReply> ParseMethodReply(std::span<const uint8_t> in, std::size_t* used) {
  return DecodeBytes(detail::MethodReplyDecoder{}, in, used);
}
Task<Result<MethodReply>> ParseMethodReply(Connection& c) {
  return DecodeStream(detail::MethodReplyDecoder{}, c);
}

}  // namespace zv::socks5::statute
