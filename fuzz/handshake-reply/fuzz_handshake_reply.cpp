// The handshake reply as the client takes it apart: the one-read length rule,
// decryption, then the plaintext fields.
#include "aesconn/aesconn.h"
#include "ksocks/handshake.h"
#include "util/bytes.h"

using namespace zv;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The plaintext decoder alone, on raw bytes.
  auto plain = ksocks::DecodeReplyPlain(std::span(data, size));
  if (plain && plain->code == 0 && (plain->dns.size() < 4 || plain->dns.size() > ksocks::kMaxDnsLen))
    __builtin_trap();
  // The whole reply path, as read from the socket (at most 1024 bytes).
  if (size < 2 || size > 1024 || U16(data) != size - 2) return 0;
  static const uint8_t key[16] = {7};
  aesconn::CbcState dec(aesconn::CbcState::Mode::kDecrypt, key, key);
  std::vector<uint8_t> out(1024);
  auto n = aesconn::Decrypt(dec, out.data(), std::span(data + 2, size - 2));
  if (!n) return 0;
  if (*n > size - 2) __builtin_trap();
  (void)ksocks::DecodeReplyPlain(std::span(out.data(), *n));
  return 0;
}
