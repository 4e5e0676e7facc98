/*
 * Builds and reads the username/password exchange for both the client and the server side. Each
 * parse function gives a fresh decoder to DecodeBytes or DecodeStream, which asks Want for a size,
 * passes exactly that many bytes to Feed and stops once Want returns 0. The decoder's step number
 * is thus the only record of what the next bytes mean.
 */
#include "socks5/statute/auth.h"

#include <algorithm>

#include "socks5/statute/decode.h"

namespace zv::socks5::statute {

UserPassRequest UserPassRequest::New(std::string_view user, std::string_view pass) {
  UserPassRequest r;
  // Cutting before the lengths are taken keeps the one-byte casts below exact: a 300-byte name
  // becomes 255 bytes with Ulen 255, where casting 300 would give 44 and misplace PLEN.
  r.User.assign(user.begin(), user.begin() + std::min<std::size_t>(user.size(), 255));
  r.Pass.assign(pass.begin(), pass.begin() + std::min<std::size_t>(pass.size(), 255));
  r.Ulen = uint8_t(r.User.size());
  r.Plen = uint8_t(r.Pass.size());
  return r;
}

std::vector<uint8_t> UserPassRequest::Bytes() const {
  std::vector<uint8_t> out{Ver, Ulen};
  out.insert(out.end(), User.begin(), User.end());
  out.push_back(Plen);
  out.insert(out.end(), Pass.begin(), Pass.end());
  return out;
}

namespace detail {

// Steps: VER+ULEN, UNAME, PLEN, PASSWD; empty fields are skipped.
std::size_t UserPassRequestDecoder::Want() const {
  switch (step_) {
    case 0:
      return 2;
    case 1:
      return v_.Ulen;
    case 2:
      return 1;
    case 3:
      return v_.Plen;
    default:
      return 0;
  }
}

Result<void> UserPassRequestDecoder::Feed(std::span<const uint8_t> b) {
  switch (step_) {
    case 0:
      v_.Ver = b[0];
      v_.Ulen = b[1];
      if (v_.Ver != UserPassAuthVersion)
        return Err("unsupported auth version: " + std::to_string(v_.Ver));
      // An empty field's step must be jumped, because a Want of 0 would end the message early. The
      // bytes 01 00 00 go through steps 0, 2 and 4 and give two empty fields.
      step_ = v_.Ulen ? 1 : 2;
      break;
    case 1:
      v_.User.assign(b.begin(), b.end());
      step_ = 2;
      break;
    case 2:
      v_.Plen = b[0];
      step_ = v_.Plen ? 3 : 4;
      break;
    default:
      v_.Pass.assign(b.begin(), b.end());
      step_ = 4;
      break;
  }
  return {};
}

// A refusal is a parsed value, not an error, so the caller has to look at Status.
Result<void> UserPassReplyDecoder::Feed(std::span<const uint8_t> b) {
  v_.Ver = b[0];
  v_.Status = b[1];
  done_ = true;
  return {};
}

}  // namespace detail

Result<UserPassRequest> ParseUserPassRequest(std::span<const uint8_t> in, std::size_t* used) {
  return DecodeBytes(detail::UserPassRequestDecoder{}, in, used);
}
Task<Result<UserPassRequest>> ParseUserPassRequest(Connection& c) {
  return DecodeStream(detail::UserPassRequestDecoder{}, c);
}
Result<UserPassReply> ParseUserPassReply(std::span<const uint8_t> in, std::size_t* used) {
  return DecodeBytes(detail::UserPassReplyDecoder{}, in, used);
}
Task<Result<UserPassReply>> ParseUserPassReply(Connection& c) {
  return DecodeStream(detail::UserPassReplyDecoder{}, c);
}

}  // namespace zv::socks5::statute
