// IPv6 that reaches the adapter is refused at once with an ICMPv6 error, never
// handed to the IPv4-only stack and never left unanswered (which would make
// applications wait for a time-out before falling back to IPv4).
#include "ipstack/icmp6.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <thread>

#include "ipstack/endpoint.h"
#include "ipstack/tests/fake_tun_device.h"

namespace zv::ipstack {
namespace {

using namespace std::chrono_literals;
using Addr6 = std::array<uint8_t, 16>;

Addr6 A6(const char* text) {
  Addr6 a{};
  EXPECT_EQ(::inet_pton(AF_INET6, text, a.data()), 1) << text;
  return a;
}

// An IPv6 packet: next header `next`, then `body`.
std::vector<uint8_t> V6(const Addr6& src, const Addr6& dst, uint8_t next, std::vector<uint8_t> body) {
  std::vector<uint8_t> p(40);
  p[0] = 0x60;
  p[4] = uint8_t(body.size() >> 8);
  p[5] = uint8_t(body.size());
  p[6] = next;
  p[7] = 64;
  std::memcpy(&p[8], src.data(), 16);
  std::memcpy(&p[24], dst.data(), 16);
  p.insert(p.end(), body.begin(), body.end());
  return p;
}

std::vector<uint8_t> TcpSyn() {
  std::vector<uint8_t> t(20, 0);
  t[0] = 0xc3, t[1] = 0x50, t[2] = 0x01, t[3] = 0xbb;  // 50000 -> 443
  t[12] = 0x50, t[13] = 0x02;                           // SYN
  return t;
}

// The one's-complement sum over the pseudo-header and the message is all ones
// exactly when the checksum in the message is right.
bool ChecksumHolds(const std::vector<uint8_t>& pkt) {
  uint32_t sum = 0;
  auto add = [&](const uint8_t* p, std::size_t n) {
    for (std::size_t i = 0; i < n; i += 2) sum += uint32_t(p[i]) << 8 | (i + 1 < n ? p[i + 1] : 0);
  };
  add(&pkt[8], 32);
  const uint32_t len = uint32_t(pkt.size() - 40);
  sum += (len >> 16) + (len & 0xffff) + 58;
  add(&pkt[40], pkt.size() - 40);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return sum == 0xffff;
}

const Addr6 kHost = A6("2001:db8::5");
const Addr6 kFar = A6("2001:db8:1::7");

TEST(ICMPv6Unreachable, AnswersWhatAnApplicationWaitsOn) {
  struct Case {
    const char* what;
    std::vector<uint8_t> pkt;
  };
  std::vector<uint8_t> big = V6(kHost, kFar, 17, std::vector<uint8_t>(1460, 0xab));
  const Case cases[] = {
      {"TCP SYN", V6(kHost, kFar, 6, TcpSyn())},
      {"UDP datagram", V6(kHost, kFar, 17, {0x13, 0x88, 0x00, 0x35, 0, 12, 0, 0, 1, 2, 3, 4})},
      {"echo request", V6(kHost, kFar, 58, {128, 0, 0, 0, 0, 1, 0, 1})},
      {"behind a hop-by-hop header", V6(kHost, kFar, 0, {6, 0, 1, 4, 0, 0, 0, 0})},
      {"larger than the minimum MTU", big},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = ICMPv6Unreachable(c.pkt);
    ASSERT_TRUE(r.has_value());
    const auto& o = *r;
    ASSERT_GE(o.size(), 48u);
    EXPECT_LE(o.size(), 1280u);  // fits any IPv6 link
    EXPECT_EQ(o[0] >> 4, 6);
    EXPECT_EQ(std::size_t(o[4] << 8 | o[5]), o.size() - 40);
    EXPECT_EQ(o[6], 58);
    EXPECT_GT(o[7], 0);
    // From the address that was asked for, back to the sender.
    EXPECT_TRUE(std::equal(o.begin() + 8, o.begin() + 24, kFar.begin()));
    EXPECT_TRUE(std::equal(o.begin() + 24, o.begin() + 40, kHost.begin()));
    EXPECT_EQ(o[40], 1);  // destination unreachable
    EXPECT_EQ(o[41], 1);  // administratively prohibited: a hard error for TCP and UDP alike
    EXPECT_TRUE(ChecksumHolds(o));
    // The invoking packet is quoted from its first byte (the kernel matches
    // the error to the socket by it), as much of it as fits.
    const std::size_t quoted = std::min<std::size_t>(c.pkt.size(), 1280 - 48);
    ASSERT_EQ(o.size(), 48 + quoted);
    EXPECT_TRUE(std::equal(o.begin() + 48, o.end(), c.pkt.begin()));
  }
}

TEST(ICMPv6Unreachable, StaysSilentWhereAnErrorIsForbiddenOrUseless) {
  struct Case {
    const char* what;
    std::vector<uint8_t> pkt;
  };
  const Case cases[] = {
      {"an ICMPv6 error", V6(kHost, kFar, 58, {1, 1, 0, 0, 0, 0, 0, 0})},
      {"an echo reply", V6(kHost, kFar, 58, {129, 0, 0, 0, 0, 1, 0, 1})},
      {"neighbour solicitation", V6(kHost, kFar, 58, {135, 0, 0, 0, 0, 0, 0, 0})},
      {"router solicitation to all routers", V6(A6("fe80::1"), A6("ff02::2"), 58, {133, 0, 0, 0, 0, 0, 0, 0})},
      {"UDP to a multicast group", V6(kHost, A6("ff05::1:3"), 17, {0, 1, 0, 2, 0, 8, 0, 0})},
      {"from the unspecified address", V6(A6("::"), kFar, 6, TcpSyn())},
      {"from a multicast address", V6(A6("ff02::1"), kFar, 6, TcpSyn())},
      {"ICMPv6 header cut off", V6(kHost, kFar, 58, {})},
      {"shorter than an IPv6 header", std::vector<uint8_t>(39, 0x60)},
      {"an IPv4 packet", std::vector<uint8_t>{0x45, 0, 0, 40, 0, 0, 0, 0, 64, 6, 0, 0, 10, 0, 0, 1, 10, 0, 0, 2,
                                              0,    0, 0, 0,  0, 0, 0, 0, 0,  0, 0, 0, 0,  0, 0, 0, 0,  0, 0, 0}},
      {"empty", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(ICMPv6Unreachable(c.pkt).has_value());
  }
}

TEST(ReplyLimiter, BurstThenRate) {
  ReplyLimiter l(3, 2);  // 3 at once, then 2 a second
  const int64_t s = 1'000'000'000;
  int t0 = 0;
  for (int i = 0; i < 10; ++i) t0 += l.Allow(100 * s);
  EXPECT_EQ(t0, 3);
  EXPECT_FALSE(l.Allow(100 * s + s / 4));  // half a token earned
  EXPECT_TRUE(l.Allow(100 * s + s / 2));   // one
  EXPECT_FALSE(l.Allow(100 * s + s / 2));
  int later = 0;
  for (int i = 0; i < 10; ++i) later += l.Allow(200 * s);  // a long pause refills to the burst, no more
  EXPECT_EQ(later, 3);
  EXPECT_FALSE(l.Allow(150 * s));  // a clock that steps back earns nothing
}

// Records what the endpoint hands to the stack.
class Counting : public NetworkDispatcher {
 public:
  void DeliverNetworkPacket(uint16_t, PacketPtr) override { n.fetch_add(1); }
  std::atomic<int> n{0};
};

TEST(Endpoint, RefusesIPv6OnTheDeviceAndHandsOnlyIPv4ToTheStack) {
  for (int offset : {0, 4}) {
    SCOPED_TRACE(offset);
    auto dev = std::make_shared<testing::FakeTunDevice>();
    Endpoint ep(dev, 1500, offset);
    Counting stack;
    ep.Attach(&stack);
    auto framed = [&](std::vector<uint8_t> pkt) {
      std::vector<uint8_t> f(std::size_t(offset), 0);
      if (offset) f[3] = (pkt[0] >> 4) == 6 ? AF_INET6 : AF_INET;
      f.insert(f.end(), pkt.begin(), pkt.end());
      return f;
    };
    dev->Push(framed(V6(kHost, kFar, 6, TcpSyn())));
    dev->Push(framed(V6(A6("fe80::1"), A6("ff02::2"), 58, {133, 0, 0, 0, 0, 0, 0, 0})));
    // An IPv4 packet last: once the stack has it, the two before were handled.
    std::vector<uint8_t> v4(40, 0);
    v4[0] = 0x45;
    dev->Push(framed(v4));
    for (int i = 0; i < 500 && stack.n.load() == 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(stack.n.load(), 1);  // only the IPv4 packet reached the stack
    auto out = dev->WaitWritten(1, 5s);
    ASSERT_EQ(out.size(), 1u);  // one reply: none for the router solicitation
    ASSERT_GE(out[0].size(), std::size_t(offset) + 48);
    if (offset) EXPECT_EQ(out[0][3], AF_INET6);  // the family word says IPv6
    std::vector<uint8_t> reply(out[0].begin() + offset, out[0].end());
    EXPECT_EQ(reply[40], 1);
    EXPECT_TRUE(ChecksumHolds(reply));
    EXPECT_EQ(ep.IPv6Refused(), 1u);
    ep.Attach(nullptr);
  }
}

}  // namespace
}  // namespace zv::ipstack
