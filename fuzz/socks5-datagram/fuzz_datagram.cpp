// UDP datagrams: any bytes parse or fail cleanly; the payload is a view inside
// the input; header plus payload rebuild the input (RSV's high byte goes out as 0).
#include <cstdint>
#include <cstdlib>
#include <span>

#include "socks5/statute/datagram.h"

using namespace zv::socks5::statute;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  auto d = ParseDatagram(in);
  if (!d) return 0;
  if (d->Data.data() < data || d->Data.data() + d->Data.size() != data + size) std::abort();
  auto header = d->Header();
  auto whole = d->Bytes();
  if (!header || !whole) std::abort();
  if (whole->size() != size || header->size() + d->Data.size() != size) std::abort();
  if ((*whole)[0] != 0 || !std::equal(whole->begin() + 1, whole->end(), data + 1)) std::abort();
  auto again = ParseDatagram(*whole);
  if (!again || again->DstAddr.String() != d->DstAddr.String()) std::abort();
  return 0;
}
