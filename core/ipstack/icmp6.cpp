#include "ipstack/icmp6.h"

#include <algorithm>
#include <cstring>

namespace zv::ipstack {

namespace {

constexpr std::size_t kIPv6HeaderLen = 40;
constexpr std::size_t kICMPv6HeaderLen = 8;
constexpr std::size_t kIPv6MinMTU = 1280;
constexpr uint8_t kNextICMPv6 = 58;

bool IsMulticast(const uint8_t* a) { return a[0] == 0xff; }
bool IsUnspecified(const uint8_t* a) {
  return std::all_of(a, a + 16, [](uint8_t b) { return b == 0; });
}

// The ICMPv6 checksum covers a pseudo-header of both addresses, the upper-layer
// length and the next-header value, then the message itself.
uint16_t Checksum(const uint8_t* src, const uint8_t* dst, std::span<const uint8_t> msg) {
  uint32_t sum = 0;
  auto add = [&](const uint8_t* p, std::size_t n) {
    for (std::size_t i = 0; i + 1 < n; i += 2) sum += uint32_t(p[i]) << 8 | p[i + 1];
    if (n % 2) sum += uint32_t(p[n - 1]) << 8;
  };
  add(src, 16);
  add(dst, 16);
  const uint32_t len = uint32_t(msg.size());
  sum += len >> 16;
  sum += len & 0xffff;
  sum += kNextICMPv6;
  add(msg.data(), msg.size());
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return uint16_t(~sum);
}

}  // namespace

std::optional<std::vector<uint8_t>> ICMPv6Unreachable(std::span<const uint8_t> pkt) {
  if (pkt.size() < kIPv6HeaderLen || (pkt[0] >> 4) != 6) return std::nullopt;
  const uint8_t* src = pkt.data() + 8;
  const uint8_t* dst = pkt.data() + 24;
  if (IsMulticast(src) || IsUnspecified(src) || IsMulticast(dst) || IsUnspecified(dst)) return std::nullopt;
  // Never an error about an error (nor about a type we do not know, which may
  // be one); the first header is the only one looked at: an ICMPv6 message
  // behind extension headers is quoted like any other packet.
  if (pkt[6] == kNextICMPv6) {
    if (pkt.size() < kIPv6HeaderLen + 1) return std::nullopt;
    const uint8_t type = pkt[kIPv6HeaderLen];
    if (type < 128) return std::nullopt;
    // Neighbour discovery and the like stay on the link; only an echo request is answered.
    if (type != 128) return std::nullopt;
  }
  const std::size_t quoted = std::min(pkt.size(), kIPv6MinMTU - kIPv6HeaderLen - kICMPv6HeaderLen);
  const std::size_t payload = kICMPv6HeaderLen + quoted;
  std::vector<uint8_t> out(kIPv6HeaderLen + payload, 0);
  out[0] = 0x60;
  out[4] = uint8_t(payload >> 8);
  out[5] = uint8_t(payload);
  out[6] = kNextICMPv6;
  out[7] = 64;
  std::memcpy(out.data() + 8, dst, 16);   // from the address that was asked for
  std::memcpy(out.data() + 24, src, 16);  // back to the sender
  uint8_t* icmp = out.data() + kIPv6HeaderLen;
  icmp[0] = kICMPv6DestUnreachable;
  icmp[1] = kICMPv6AdminProhibited;
  std::memcpy(icmp + kICMPv6HeaderLen, pkt.data(), quoted);
  const uint16_t c = Checksum(out.data() + 8, out.data() + 24, {icmp, payload});
  icmp[2] = uint8_t(c >> 8);
  icmp[3] = uint8_t(c);
  return out;
}

bool ReplyLimiter::Allow(int64_t now_ns) {
  if (!started_) {
    started_ = true;
    last_ns_ = now_ns;
  }
  if (now_ns > last_ns_) {
    tokens_ = std::min(burst_, tokens_ + double(now_ns - last_ns_) * rate_ / 1e9);
    last_ns_ = now_ns;
  }
  if (tokens_ < 1) return false;
  tokens_ -= 1;
  return true;
}

}  // namespace zv::ipstack
