// UDP ASSOCIATE driven by our own client against loopback UDP echo servers.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "socks5/handle.h"
#include "test_support.h"

using namespace zv;
using namespace s5test;
namespace socks5 = zv::socks5;
namespace st = zv::socks5::statute;
using asio::ip::udp;

namespace {

// A blocking UDP socket on 127.0.0.1 whose receives give up after 10 s.
struct UdpClient {
  asio::io_context io;
  // Declared after io because members are built in order and the socket needs its context; port 0
  // lets the system pick a free one.
  udp::socket s{io, udp::endpoint{asio::ip::make_address("127.0.0.1"), 0}};
  UdpClient() {
    timeval tv{10, 0};
    ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  uint16_t port() const { return s.local_endpoint().port(); }
  void SendTo(uint16_t port, const Bytes& b) {
    s.send_to(asio::buffer(b), udp::endpoint{asio::ip::make_address("127.0.0.1"), port});
  }
  Bytes Receive() {
    // Larger than any UDP payload over IPv4, so a reply cannot be cut short.
    Bytes buf(65536);
    std::error_code ec;
    udp::endpoint from;
    std::size_t n = s.receive_from(asio::buffer(buf), from, 0, ec);
    // A failed receive gives empty Bytes, which makes the caller's comparison fail without an
    // exception.
    buf.resize(ec ? 0 : n);
    return buf;
  }
};

Bytes DatagramBytes(const st::AddrSpec& dst, std::string_view payload, uint8_t frag = 0) {
  // Datagram keeps only a view, so the payload needs a named buffer that lives until Bytes has
  // copied it.
  Bytes data = Str(payload);
  auto d = st::Datagram::New(dst, data);
  d.Frag = frag;
  // Dereferenced unchecked: dst must have one of the three known address types.
  return *d.Bytes();
}

struct LogLines {
  std::mutex mu;
  std::vector<std::string> lines;
  std::shared_ptr<socks5::Logger> Logger() {
    // The sink captures this, so the LogLines object must outlive its use by the server. The lock
    // is needed because lines may be added on a runtime thread while the test searches them.
    return socks5::NewStdLogger([this](std::string_view l) {
      std::lock_guard lk(mu);
      lines.emplace_back(l);
    });
  }
  bool Contains(std::string_view s) {
    std::lock_guard lk(mu);
    for (auto& l : lines)
      if (l.find(s) != std::string::npos) return true;
    return false;
  }
};

}  // namespace

TEST(Associate, RelaysFlowsWithTheirOwnHeadersAndEndsWithTheControlConnection) {
  Runtime rt(2);
  UdpEcho e1(rt), e2(rt);
  DialLog dials;
  LogLines log;
  SocksServer s(
      rt, socks5::NewServer(socks5::WithDial(dials.Func()), socks5::WithLogger(log.Logger())));
  // Taken once the server exists but before the client connects, so the comparison at the end
  // covers what this one association started.
  const int64_t tasks_before = LiveTasks();

  Client c(s.port());
  ASSERT_EQ(c.Negotiate(B({0})), 0);
  auto rep = c.Request(st::CommandAssociate, V4("0.0.0.0", 0));
  ASSERT_TRUE(rep);
  ASSERT_EQ(rep->Response, st::RepSuccess);
  // The relay socket's wildcard address and its port; the client uses the server's address.
  EXPECT_TRUE(rep->BndAddr.IP.IsUnspecified());
  const uint16_t relay = uint16_t(rep->BndAddr.Port);
  ASSERT_NE(relay, 0);
  EXPECT_TRUE(log.Contains("client want to used addr 0.0.0.0:0, listen addr: "));

  UdpClient u;
  struct Step {
    st::AddrSpec dst;
    std::string payload;
    uint8_t frag;
  } steps[] = {
      {V4("127.0.0.1", e1.port()), "one", 0},
      {V4("127.0.0.1", e2.port()), "two", 0},
      {V4("127.0.0.1", e1.port()), "three", 0},  // the first flow again
      {Name("localhost", e1.port()), "by name, fragment",
       1},  // a name stays a name; FRAG relayed whole
  };
  for (auto& st_ : steps) {
    SCOPED_TRACE(st_.payload);
    const Bytes sent = DatagramBytes(st_.dst, st_.payload, st_.frag);
    u.SendTo(relay, sent);
    // Everything before the payload. The answer must carry the flow's own header unchanged: "one"
    // to an IPv4 target has 10 header bytes, so its reply is those 10 plus the 8 of "echo:one".
    const Bytes header(sent.begin(), sent.end() - st_.payload.size());
    EXPECT_EQ(u.Receive(), Cat(header, Str("echo:" + st_.payload)));
  }
  auto calls = dials.Calls();
  using P = std::pair<std::string, std::string>;
  const std::string p1 = std::to_string(e1.port()), p2 = std::to_string(e2.port());
  EXPECT_EQ(calls, (std::vector<P>{{"udp", "127.0.0.1:" + p1},
                                   {"udp", "127.0.0.1:" + p2},
                                   {"udp", "localhost:" + p1}}));
  // Flows stay open as long as the control connection does, even after their answers have come
  // back.
  EXPECT_EQ(*dials.closes, 0);

  // Closing the control connection closes the relay socket and every flow's target.
  c.socket().close();
  EXPECT_TRUE(Eventually([&] { return *dials.closes == 3; })) << *dials.closes;
  // ServeConn, the relay task and the three reply tasks have all ended.
  EXPECT_TRUE(Eventually([&] { return LiveTasks() == tasks_before; }))
      << LiveTasks() - tasks_before;
  udp::socket probe(u.io, udp::endpoint{asio::ip::make_address("127.0.0.1"), 0});
  // Connecting the UDP socket matters: the system reports a closed port as connection_refused only
  // to a connected socket.
  probe.connect({asio::ip::make_address("127.0.0.1"), relay});
  // Without this, receive would wait for an answer that a closed relay does not send, and the
  // retry loop would stall.
  probe.non_blocking(true);
  const Bytes ping = DatagramBytes(V4("127.0.0.1", e1.port()), "late");
  // Each round sends a new datagram, since the relay socket may still be open at first, and pauses
  // briefly so that the refusal can arrive before the receive.
  EXPECT_TRUE(Eventually([&] {
    std::error_code ec;
    probe.send(asio::buffer(ping), 0, ec);
    uint8_t b[64];
    std::this_thread::sleep_for(5ms);
    probe.receive(asio::buffer(b), 0, ec);
    return ec == asio::error::connection_refused;
  }));
  // Still three, so none of the late datagrams opened a new flow.
  EXPECT_EQ(dials.Calls().size(), 3u);
}

TEST(Associate, OnlyTheNamedSenderIsRelayed) {
  Runtime rt(2);
  UdpEcho echo(rt);
  SocksServer s(rt, socks5::NewServer());
  UdpClient good, other;

  Client c(s.port());
  ASSERT_EQ(c.Negotiate(B({0})), 0);
  // The request names the exact address and port that datagrams will come from, which ties the
  // relay to the socket of good.
  auto rep = c.Request(st::CommandAssociate, V4("127.0.0.1", good.port()));
  ASSERT_TRUE(rep);
  ASSERT_EQ(rep->Response, 0);
  const uint16_t relay = uint16_t(rep->BndAddr.Port);

  // The stranger goes first, so that the owner's answer proves this datagram has already been
  // dealt with.
  other.SendTo(relay, DatagramBytes(V4("127.0.0.1", echo.port()), "stranger"));
  const Bytes sent = DatagramBytes(V4("127.0.0.1", echo.port()), "owner");
  good.SendTo(relay, sent);
  // The 5 is the length of "owner"; what is left is the header.
  EXPECT_EQ(good.Receive(), Cat(Bytes(sent.begin(), sent.end() - 5), Str("echo:owner")));
  // The relay handles datagrams in order, so the stranger's was dropped, not late.
  EXPECT_EQ(echo.received(), 1);
}

TEST(Associate, SenderCheckAndFlowKeyTable) {
  auto ep = [](const char* ip, uint16_t port) {
    return udp::endpoint{asio::ip::make_address(ip), port};
  };
  const auto loop = *st::IPAddress::Parse("127.0.0.1");
  // Here dst is the address in the client's request, client the address it connected from, and
  // sender the source of a datagram. As the rows show, an unspecified dst falls back to client, an
  // unknown client then admits any sender, and port 0 matches every port.
  struct Case {
    const char* name;
    st::AddrSpec dst;
    st::IPAddress client;
    udp::endpoint sender;
    bool want;
  } cases[] = {
      {"open request, the client's address", V4("0.0.0.0", 0), loop, ep("127.0.0.1", 5000), true},
      {"open request, dual-stack form", V4("0.0.0.0", 0), loop, ep("::ffff:127.0.0.1", 5000), true},
      {"open request, another host", V4("0.0.0.0", 0), loop, ep("127.0.0.2", 5000), false},
      {"open request, client unknown", V4("0.0.0.0", 0), {}, ep("127.0.0.9", 1), true},
      {"ipv6 wildcard", V4("::", 0), *st::IPAddress::Parse("::1"), ep("::1", 7), true},
      {"named address and port", V4("127.0.0.1", 5000), loop, ep("127.0.0.1", 5000), true},
      {"named port, other port", V4("127.0.0.1", 5000), loop, ep("127.0.0.1", 5001), false},
      {"named address, any port", V4("127.0.0.1", 0), loop, ep("127.0.0.1", 6000), true},
      {"named address, other address", V4("127.0.0.3", 0), {}, ep("127.0.0.1", 6000), false},
      {"a name matches no sender", Name("client.test", 0), loop, ep("127.0.0.1", 5000), false},
  };
  for (auto& c : cases)
    EXPECT_EQ(socks5::detail::SenderAllowed(c.dst, c.client, c.sender), c.want) << c.name;

  // The IPv4-mapped form is reduced to plain IPv4, so a sender has the same key on a dual-stack
  // socket. IPv6 addresses get brackets, which keep the port apart from the address.
  EXPECT_EQ(socks5::detail::FlowKey(ep("::ffff:127.0.0.1", 5000), V4("1.2.3.4", 53)),
            "127.0.0.1:5000--1.2.3.4:53");
  EXPECT_EQ(socks5::detail::FlowKey(ep("::1", 5000), Name("localhost", 53)),
            "[::1]:5000--localhost:53");
}

// A relay socket that cannot be opened: reply 1, then the connection closes.
TEST(Associate, ListenFailureRepliesGeneralFailure) {
  Runtime rt(2);
  OneShot one(rt, socks5::NewServer());
  Client c(one.port());
  // Negotiating before the limit drops means the server has already accepted this connection and
  // needs no new descriptor for it.
  ASSERT_EQ(c.Negotiate(B({0})), 0);

  // No descriptor can be created while the limit sits at the lowest free one.
  int lowest = ::open("/dev/null", O_RDONLY);
  // open returns the lowest free number, and the limit is one above the highest number allowed. If
  // it returns 12, a limit of 12 permits 0 to 11, which are all taken.
  ASSERT_GE(lowest, 0);
  ::close(lowest);
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit tight = saved;
  // Only the soft limit is lowered, so the process may raise it again without privileges.
  tight.rlim_cur = rlim_t(lowest);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  st::Request req;
  req.Command = st::CommandAssociate;
  req.DstAddr = V4("0.0.0.0", 0);
  c.Write(req.Bytes());
  // The reply shows that the server has already tried to open its socket; restoring the limit
  // before this read would race with that attempt.
  auto reply = c.Read(10);
  // No assertion stands between the two limit changes, as an early return there would leave the
  // whole test process without descriptors.
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);

  EXPECT_EQ(reply, B({5, 1, 0, 1, 0, 0, 0, 0, 0, 0}));
  EXPECT_TRUE(c.AtEof());
  auto r = one.Wait();
  ASSERT_FALSE(r);
  // rfind at position 0 tests for a prefix; the system's own error text behind it is left open.
  EXPECT_EQ(r.error().msg.rfind("listen udp failed, ", 0), 0u) << r.error().msg;
}
