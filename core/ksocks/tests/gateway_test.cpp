// Finding the way out again: kernel route messages as bytes, and the choice of
// the default route that is not the virtual adapter's.
#include <gtest/gtest.h>

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <cstring>
#include <map>

#include "ksocks/dialer.h"
#include "util/netwatch.h"

using namespace zv;
using namespace zv::ksocks;
using netwatch::Route;

namespace {

asio::ip::address_v4 A(const char* s) { return asio::ip::make_address_v4(s); }

// Builds rtnetlink messages byte by byte, as the kernel lays them out.
struct Msgs {
  std::vector<uint8_t> out;

  // Appends n bytes and pads them with zeros to the next multiple of 4, as netlink wants: 6 bytes
  // take up 8, while 12 need no padding.
  static void Put(std::vector<uint8_t>& v, const void* p, std::size_t n) {
    auto b = static_cast<const uint8_t*>(p);
    v.insert(v.end(), b, b + n);
    v.resize(v.size() + (NLMSG_ALIGN(n) - n));
  }
  // The length field counts the 4-byte header and the value but not the padding, while the space
  // taken includes it: a 6-byte value has length 10 and takes 12. Resizing first leaves the
  // padding zero.
  static void Attr(std::vector<uint8_t>& v, uint16_t type, const void* p, std::size_t n) {
    rtattr a{uint16_t(RTA_LENGTH(n)), type};
    std::size_t at = v.size();
    v.resize(at + RTA_SPACE(n));
    std::memcpy(v.data() + at, &a, sizeof a);
    std::memcpy(v.data() + at + RTA_LENGTH(0), p, n);
  }
  // Addresses go in as network-order bytes, unlike the numbers U32 writes, which netlink keeps in
  // host order.
  static void Addr4(std::vector<uint8_t>& v, uint16_t type, const char* ip) {
    auto b = A(ip).to_bytes();
    Attr(v, type, b.data(), 4);
  }
  static void U32(std::vector<uint8_t>& v, uint16_t type, uint32_t x) { Attr(v, type, &x, 4); }

  // nlmsg_len covers header and body: 16 + 20 = 36 for a route with one 4-byte attribute. The
  // closing resize aligns the end so that a following message starts on a multiple of 4.
  void Message(uint16_t type, const std::vector<uint8_t>& body) {
    nlmsghdr h{};
    h.nlmsg_len = uint32_t(NLMSG_HDRLEN + body.size());
    h.nlmsg_type = type;
    h.nlmsg_flags = NLM_F_MULTI;
    Put(out, &h, sizeof h);
    out.insert(out.end(), body.begin(), body.end());
    out.resize(NLMSG_ALIGN(out.size()));
  }
  // family AF_INET unless told; attributes appended by fn.
  template <typename F>
  void RouteMsg(uint8_t dstLen, uint8_t table, uint8_t type, F fn, uint8_t family = AF_INET) {
    std::vector<uint8_t> body;
    rtmsg r{};
    r.rtm_family = family;
    r.rtm_dst_len = dstLen;
    r.rtm_table = table;
    r.rtm_type = type;
    Put(body, &r, sizeof r);
    // fn runs once the fixed rtmsg is in place, because a reader looks for the attributes right
    // behind it.
    fn(body);
    Message(RTM_NEWROUTE, body);
  }
  void Done() {
    int zero = 0;
    std::vector<uint8_t> body(sizeof zero);
    Message(NLMSG_DONE, body);
  }
};

// Four route messages give four routes: one from the gateway route, one from the /24, none from
// IPv6 and two from the multipath route.
TEST(RouteMessages, DumpGivesEveryIPv4RouteWithItsFields) {
  Msgs m;
  m.RouteMsg(0, RT_TABLE_MAIN, RTN_UNICAST, [](auto& v) {
    Msgs::Addr4(v, RTA_GATEWAY, "10.51.1.1");
    Msgs::U32(v, RTA_OIF, 7);
    Msgs::U32(v, RTA_PRIORITY, 100);
    Msgs::U32(v, RTA_TABLE, RT_TABLE_MAIN);
  });
  m.RouteMsg(24, RT_TABLE_MAIN, RTN_UNICAST, [](auto& v) {
    Msgs::Addr4(v, RTA_DST, "10.51.2.0");
    Msgs::Addr4(v, RTA_PREFSRC, "10.51.2.2");
    Msgs::U32(v, RTA_OIF, 8);
  });
  m.RouteMsg(0, RT_TABLE_MAIN, RTN_UNICAST, [](auto&) {}, AF_INET6);  // not IPv4: skipped
  // Two hops: one route each, with the hop's interface, gateway and flags.
  m.RouteMsg(0, RT_TABLE_MAIN, RTN_UNICAST, [](auto& v) {
    std::vector<uint8_t> hops;
    for (auto [ifi, gw, flags] : {std::tuple{3, "192.0.2.1", 0}, std::tuple{4, "198.51.100.1", RTNH_F_LINKDOWN}}) {
      std::vector<uint8_t> attrs;
      Msgs::Addr4(attrs, RTA_GATEWAY, gw);
      rtnexthop nh{};
      // Covers this hop's own attributes too: 8 bytes of header and 8 of gateway make 16, which is
      // how a reader finds the second hop.
      nh.rtnh_len = uint16_t(RTNH_LENGTH(attrs.size()));
      nh.rtnh_flags = uint8_t(flags);
      nh.rtnh_ifindex = ifi;
      std::size_t at = hops.size();
      hops.resize(at + RTNH_ALIGN(sizeof nh));
      std::memcpy(hops.data() + at, &nh, sizeof nh);
      hops.insert(hops.end(), attrs.begin(), attrs.end());
    }
    Msgs::Attr(v, RTA_MULTIPATH, hops.data(), hops.size());
  });
  m.Done();

  auto b = netwatch::ParseRouteMessages(m.out);
  ASSERT_TRUE(b) << b.error().msg;
  EXPECT_TRUE(b->done);
  ASSERT_EQ(b->routes.size(), 4u);
  const Route& d = b->routes[0];
  EXPECT_EQ(d.dst_len, 0);
  EXPECT_EQ(d.gateway, A("10.51.1.1"));
  EXPECT_EQ(d.oif, 7);
  EXPECT_EQ(d.priority, 100u);
  EXPECT_EQ(d.table, netwatch::kMainTable);
  EXPECT_EQ(d.type, netwatch::kUnicast);
  const Route& net = b->routes[1];
  EXPECT_EQ(net.dst, A("10.51.2.0"));
  EXPECT_EQ(net.dst_len, 24);
  EXPECT_EQ(net.prefsrc, A("10.51.2.2"));
  // No RTA_GATEWAY was sent for this route, so the field must be empty rather than 0.0.0.0.
  EXPECT_FALSE(net.gateway);
  EXPECT_EQ(b->routes[2].oif, 3);
  EXPECT_EQ(b->routes[2].gateway, A("192.0.2.1"));
  EXPECT_EQ(b->routes[3].oif, 4);
  EXPECT_EQ(b->routes[3].gateway, A("198.51.100.1"));
  EXPECT_TRUE(b->routes[3].flags & netwatch::kLinkDown);
}

// Starts from one valid 36-byte message (16 of header, 12 of rtmsg, 8 of attribute) and breaks it
// in one way at a time. Cutting 4 bytes, for instance, leaves 32 in the buffer while nlmsg_len
// still says 36.
TEST(RouteMessages, BrokenMessagesAreRefusedNotRead) {
  Msgs good;
  good.RouteMsg(0, RT_TABLE_MAIN, RTN_UNICAST, [](auto& v) { Msgs::U32(v, RTA_OIF, 7); });
  const std::vector<uint8_t> whole = good.out;

  struct Case {
    const char* name;
    std::function<void(std::vector<uint8_t>&)> damage;
  };
  const Case cases[] = {
      {"message longer than the buffer", [](auto& v) { v.resize(v.size() - 4); }},
      {"message length below its header",
       [](auto& v) {
         uint32_t len = 8;
         std::memcpy(v.data(), &len, 4);
       }},
      {"attribute longer than its message",
       [](auto& v) {
         // The attribute starts at 16 + 12 = 28, where 8 bytes remain, so a claim of 200 runs past
         // the message.
         uint16_t len = 200;
         std::memcpy(v.data() + NLMSG_HDRLEN + NLMSG_ALIGN(sizeof(rtmsg)), &len, 2);
       }},
      {"attribute length below its header",
       [](auto& v) {
         uint16_t len = 2;
         std::memcpy(v.data() + NLMSG_HDRLEN + NLMSG_ALIGN(sizeof(rtmsg)), &len, 2);
       }},
      {"trailing bytes", [](auto& v) { v.insert(v.end(), {1, 2, 3}); }},
  };
  for (const auto& c : cases) {
    auto v = whole;
    c.damage(v);
    EXPECT_FALSE(netwatch::ParseRouteMessages(v)) << c.name;
  }
  // The kernel's refusal is passed on as an error.
  Msgs refused;
  nlmsgerr e{};
  e.error = -EPERM;
  std::vector<uint8_t> body(sizeof e);
  std::memcpy(body.data(), &e, sizeof e);
  refused.Message(NLMSG_ERROR, body);
  auto r = netwatch::ParseRouteMessages(refused.out);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().msg.find("route dump"), std::string::npos) << r.error().msg;
}

// Leaves dst and dst_len as Route sets them, which stands for a default route; the half route
// below overrides both.
Route Default(int oif, uint32_t prio, uint32_t table = netwatch::kMainTable, uint8_t type = netwatch::kUnicast,
              uint32_t flags = 0) {
  Route r;
  r.oif = oif;
  r.priority = prio;
  r.table = table;
  r.type = type;
  r.flags = flags;
  r.gateway = A("10.0.0.1");
  return r;
}

TEST(PickDefaultRoute, TheAdaptersRoutesAndUnusableOnesAreNeverChosen) {
  const std::map<int, std::string> names = {{1, "wintun"}, {2, "uplinkA"}, {3, "uplinkB"}};
  // An unknown index gives an empty name, which is how an interface that has gone shows up; index
  // 9 below is one.
  auto nameOf = [&](int i) {
    auto it = names.find(i);
    return it == names.end() ? std::string() : it->second;
  };
  const std::vector<std::string> adapter = {"wintun"};
  Route half = Default(1, 0);
  half.dst = A("0.0.0.0");
  half.dst_len = 1;

  struct Case {
    const char* name;
    std::vector<Route> routes;
    int want;  // oif, 0 for none
  };
  // The unusable routes carry metric 0, so they would win if metrics alone were compared. With 2
  // down at metric 0 and 3 up at 500 the answer is 3: unusable routes drop out before metrics
  // count.
  const Case cases[] = {
      {"only the adapter's routes", {half, Default(1, 0)}, 0},
      {"the adapter's half routes and an uplink", {half, Default(2, 100)}, 2},
      {"the lowest metric wins", {Default(2, 200), Default(3, 100)}, 3},
      {"equal metrics: the first", {Default(3, 100), Default(2, 100)}, 3},
      {"a hop whose link is down", {Default(2, 0, netwatch::kMainTable, netwatch::kUnicast, netwatch::kLinkDown),
                                     Default(3, 500)}, 3},
      {"a dead hop", {Default(2, 0, netwatch::kMainTable, netwatch::kUnicast, netwatch::kDead)}, 0},
      {"another table", {Default(2, 0, 100)}, 0},
      {"a blackhole default", {Default(2, 0, netwatch::kMainTable, RTN_BLACKHOLE)}, 0},
      {"an interface that has gone", {Default(9, 0), Default(2, 300)}, 2},
      {"no route at all", {}, 0},
  };
  for (const auto& c : cases) {
    auto r = PickDefaultRoute(c.routes, nameOf, adapter);
    // Interface indexes start at 1 on Linux, so 0 is free to mean no route.
    EXPECT_EQ(r ? r->oif : 0, c.want) << c.name;
  }
}

}  // namespace
