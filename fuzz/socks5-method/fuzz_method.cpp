// Method negotiation and username/password requests: any bytes parse or fail
// cleanly, never read past their input, and what parses serialises back to the
// bytes it came from.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "socks5/statute/auth.h"
#include "socks5/statute/method.h"

using namespace zv::socks5::statute;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  std::size_t used = 0;
  if (auto m = ParseMethodRequest(in, &used)) {
    if (used > size || m->Methods.size() != m->NMethods) std::abort();
    auto back = m->Bytes();
    if (back.size() != used || !std::equal(back.begin(), back.end(), data)) std::abort();
  }
  used = 0;
  if (auto u = ParseUserPassRequest(in, &used)) {
    if (used > size || u->Ver != UserPassAuthVersion) std::abort();
    auto back = u->Bytes();
    if (back.size() != used || !std::equal(back.begin(), back.end(), data)) std::abort();
  }
  return 0;
}
