// Requests (and replies, same layout): any bytes parse or fail cleanly, never
// read past their input, and what parses serialises back to its bytes.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "socks5/statute/message.h"

using namespace zv::socks5::statute;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  std::size_t used = 0;
  if (auto r = ParseRequest(in, &used)) {
    if (used > size || r->Version != VersionSocks5) std::abort();
    auto back = r->Bytes();
    if (back.size() != used || !std::equal(back.begin(), back.end(), data)) std::abort();
    (void)r->DstAddr.String();
  }
  used = 0;
  if (auto r = ParseReply(in, &used)) {
    if (used > size) std::abort();
    auto back = r->Bytes();
    if (back.size() != used || !std::equal(back.begin(), back.end(), data)) std::abort();
  }
  return 0;
}
