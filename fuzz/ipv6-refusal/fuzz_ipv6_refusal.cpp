// IPv6 packets from the adapter, each answered (or not) with the ICMPv6 error
// that refuses it. Whatever comes in, a reply must be a well-formed IPv6
// ICMPv6 destination-unreachable that fits the minimum MTU, goes back to the
// sender, quotes the packet from its start, and carries a right checksum; and
// no error is ever sent about an ICMPv6 error.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>

#include "ipstack/icmp6.h"

namespace {

bool ChecksumHolds(const std::vector<uint8_t>& p) {
  uint32_t sum = 0;
  auto add = [&](const uint8_t* d, std::size_t n) {
    for (std::size_t i = 0; i < n; i += 2) sum += uint32_t(d[i]) << 8 | (i + 1 < n ? d[i + 1] : 0);
  };
  add(&p[8], 32);
  const uint32_t len = uint32_t(p.size() - 40);
  sum += (len >> 16) + (len & 0xffff) + 58;
  add(&p[40], p.size() - 40);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return sum == 0xffff;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  std::span<const uint8_t> in(data, size);
  auto r = zv::ipstack::ICMPv6Unreachable(in);
  if (!r) return 0;
  const auto& o = *r;
  if (size < 40 || (data[0] >> 4) != 6) std::abort();
  if (data[6] == 58 && (size < 41 || data[40] != 128)) std::abort();
  if (o.size() < 48 || o.size() > 1280 || (o[0] >> 4) != 6 || o[6] != 58) std::abort();
  if (std::size_t(o[4] << 8 | o[5]) != o.size() - 40) std::abort();
  if (std::memcmp(&o[8], data + 24, 16) != 0 || std::memcmp(&o[24], data + 8, 16) != 0) std::abort();
  if (o[40] != 1 || std::memcmp(&o[48], data, o.size() - 48) != 0) std::abort();
  if (!ChecksumHolds(o)) std::abort();
  return 0;
}
