#pragma once
// IPv6 that enters the adapter cannot be carried (the stack speaks IPv4 only).
// Dropping it silently would leave applications waiting for their connect to
// time out before they try IPv4; answering with "administratively prohibited"
// makes TCP connects and connected UDP sockets fail at once, so they fall back.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace zv::ipstack {

inline constexpr uint8_t kICMPv6DestUnreachable = 1;
inline constexpr uint8_t kICMPv6AdminProhibited = 1;

// The ICMPv6 destination-unreachable reply to pkt, or nothing when pkt is not
// an IPv6 packet or must not be answered (an ICMPv6 error or an unknown ICMPv6
// type, a multicast or unspecified source, a multicast destination). The
// reply comes from the address pkt was sent to and quotes as much of pkt as
// fits in the IPv6 minimum MTU.
std::optional<std::vector<uint8_t>> ICMPv6Unreachable(std::span<const uint8_t> pkt);

// Lets at most `burst` replies through at once and `per_second` on average, so
// a flood of IPv6 cannot make the adapter send as much back. Not thread-safe:
// one per inbound loop.
class ReplyLimiter {
 public:
  ReplyLimiter(double burst, double per_second) : burst_(burst), rate_(per_second), tokens_(burst) {}
  // now_ns: a monotonic clock reading.
  bool Allow(int64_t now_ns);

 private:
  double burst_, rate_, tokens_;
  int64_t last_ns_ = 0;
  bool started_ = false;
};

}  // namespace zv::ipstack
