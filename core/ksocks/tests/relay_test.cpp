// The flow relay's idle limit on real loopback sockets: a flow ends, both ways,
// once no byte has moved in either direction for the limit, and traffic in
// either direction alone keeps it up. The limits are shortened for the test.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "ksocks/server.h"
#include "mux/session.h"
#include "mux/stream.h"
#include "util/net_conn.h"
#include "util/runtime.h"
#include "util/testing.h"

using namespace zv;
using namespace zv::ksocks;
using namespace std::chrono_literals;

namespace {

constexpr auto kIdle = 800ms;
// Echoes come back after a round trip, as from a real server: the direction
// that sent the request has set its next deadline before the reply arrives.
constexpr auto kRoundTrip = 100ms;

sockaddr_in Loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

uint16_t PortOf(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

int Bound(int type) {
  int fd = ::socket(AF_INET, type, 0);
  auto a = Loopback(0);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  return fd;
}

bool Readable(int fd, std::chrono::milliseconds wait) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, int(wait.count())) == 1;
}

// What a read on the test's end of a stream gives within `wait`.
enum class Got { kData, kClosed, kNothing };
Got ReadStream(int fd, std::chrono::milliseconds wait, std::string* data = nullptr) {
  if (!Readable(fd, wait)) return Got::kNothing;
  char b[256];
  ssize_t n = ::recv(fd, b, sizeof b, 0);
  if (n <= 0) return Got::kClosed;  // end of stream, or reset
  if (data) data->append(b, std::size_t(n));
  return Got::kData;
}

// The far end of UDP flows: echoes, swallows, or answers the first datagram
// with `pushes` datagrams of its own, `gap` apart.
struct UdpFar {
  enum Mode { kEcho, kSink, kPush };
  int fd = Bound(SOCK_DGRAM);
  std::atomic<bool> stop{false};
  std::atomic<int> got{0};
  std::thread th;
  UdpFar(Mode mode, int pushes = 0, std::chrono::milliseconds gap = 0ms) {
    th = std::thread([=, this] {
      while (!stop) {
        if (!Readable(fd, 20ms)) continue;
        char b[2048];
        sockaddr_in from{};
        socklen_t len = sizeof from;
        ssize_t n = ::recvfrom(fd, b, sizeof b, 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n < 0) continue;
        auto to = [&] { return reinterpret_cast<sockaddr*>(&from); };
        if (mode == kEcho) {
          std::this_thread::sleep_for(kRoundTrip);
          ::sendto(fd, b, std::size_t(n), 0, to(), len);
        }
        if (mode == kPush && got == 0)
          for (int i = 0; i < pushes && !stop; ++i) {
            std::this_thread::sleep_for(gap);
            ::sendto(fd, "push", 4, 0, to(), len);
          }
        ++got;
      }
    });
  }
  ~UdpFar() {
    stop = true;
    th.join();
    ::close(fd);
  }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(PortOf(fd)); }
};

// Each case runs on runtimes of 2 and 4 threads: users' machines have more
// cores than CI's, where tasks truly run side by side.
struct RelayIdle : ::testing::TestWithParam<int> {
  Runtime rt{GetParam()};
  std::shared_ptr<Server> server;
  std::future<void> flowDone;
  std::vector<int> fds;

  void SetUp() override {
    ServerConfig c;
    c.DNSCacheDisable = true;
    server = *Server::NewServer(rt.Exec(), c);
    server->SetDialerForTest(CustomdDialer(std::nullopt));
    server->udpTimeout = kIdle;
    server->tcpTimeout = kIdle;
  }
  // Closing both ends first ends a flow that is still relaying; it must be
  // over before the server (whose buffer pools it returns to) goes.
  void TearDown() override {
    for (int fd : fds) ::close(fd);
    if (flowDone.valid() && flowDone.wait_for(15s) != std::future_status::ready) {
      ADD_FAILURE() << "the flow did not end once both ends were closed";
      std::abort();  // going on would free the server under the running flow
    }
  }
  int Keep(int fd) {
    fds.push_back(fd);
    return fd;
  }

  // Relays the flow whose near end is `src` to `network` `addr`, as a flow
  // from the IP stack that goes straight out.
  void StartFlow(const std::string& network, const std::string& addr, ConnPtr src) {
    auto p = std::make_shared<std::promise<void>>();
    flowDone = p->get_future();
    asio::co_spawn(asio::make_strand(rt.Exec()),
                   server->HandlerDirectConnection(network, addr, src),
                   [p](std::exception_ptr) { p->set_value(); });
  }
  bool FlowEnded(std::chrono::milliseconds wait = 0ms) {
    return flowDone.wait_for(wait) == std::future_status::ready;
  }

  // A connected UDP pair: the relay's end as a connection, the application's as a socket.
  std::pair<ConnPtr, int> UdpNear() {
    int app = Keep(Bound(SOCK_DGRAM));
    asio::ip::udp::socket s(rt.Context(), {asio::ip::make_address("127.0.0.1"), 0});
    s.connect({asio::ip::make_address("127.0.0.1"), PortOf(app)});
    auto to = Loopback(s.local_endpoint().port());
    EXPECT_EQ(::connect(app, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    return {std::make_shared<UdpConn>(std::move(s)), app};
  }
  // A connected TCP pair, the same way round.
  std::pair<ConnPtr, int> TcpNear() {
    asio::ip::tcp::acceptor acc(rt.Context(), {asio::ip::make_address("127.0.0.1"), 0});
    int app = Keep(::socket(AF_INET, SOCK_STREAM, 0));
    auto to = Loopback(acc.local_endpoint().port());
    EXPECT_EQ(::connect(app, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    return {std::make_shared<TcpConn>(acc.accept()), app};
  }
  // A listening far end for a TCP flow; Accept takes the relay's connection.
  int TcpFarListener() {
    int l = Keep(Bound(SOCK_STREAM));
    EXPECT_EQ(::listen(l, 4), 0);
    return l;
  }
  int Accept(int listener) {
    if (!Readable(listener, 5000ms)) return -1;
    return Keep(::accept(listener, nullptr, nullptr));
  }
};

std::string Recv(int fd, std::chrono::milliseconds wait) {
  if (!Readable(fd, wait)) return "";
  char b[2048];
  ssize_t n = ::recv(fd, b, sizeof b, 0);
  return n > 0 ? std::string(b, std::size_t(n)) : "";
}

void Send(int fd, std::string_view s) { ::send(fd, s.data(), s.size(), MSG_NOSIGNAL); }

}  // namespace

// A datagram answered, then a pause longer than the limit: the flow has ended
// both ways, so later datagrams of the client are not sent on into a flow
// whose answers nobody reads (the IP stack makes a new flow for them instead).
TEST_P(RelayIdle, UdpFlowSilentForTheLimitEndsBothWaysThoughTheClientSendsAgain) {
  UdpFar far(UdpFar::kEcho);
  auto [src, app] = UdpNear();
  StartFlow("udp", far.Addr(), src);
  Send(app, "hello");
  ASSERT_EQ(Recv(app, 3000ms), "hello");

  std::this_thread::sleep_for(kIdle * 16 / 10);
  int answered = 0;
  for (int i = 0; i < 8 && !FlowEnded(); ++i) {
    Send(app, "late");
    if (!Recv(app, kIdle / 2).empty()) ++answered;
  }
  EXPECT_TRUE(FlowEnded(kIdle * 2)) << "the flow lingers while the client keeps sending";
  EXPECT_EQ(far.got.load(), 1) << "datagrams after the limit went on into the ended flow";
  EXPECT_EQ(answered, 0);
}

// Traffic in one direction only keeps a UDP flow up, whichever direction it is.
TEST_P(RelayIdle, UdpFlowWithTrafficOneWayStaysUpThenEndsAfterTheLimit) {
  constexpr int kCount = 8;
  const auto gap = kIdle / 3;
  for (bool fromApp : {true, false}) {
    SCOPED_TRACE(fromApp ? "client sends" : "far end sends");
    UdpFar far(fromApp ? UdpFar::kSink : UdpFar::kPush, kCount, gap);
    auto [src, app] = UdpNear();
    StartFlow("udp", far.Addr(), src);
    Send(app, "open");
    int received = 0;
    for (int i = 0; i < kCount; ++i) {
      if (fromApp) {
        std::this_thread::sleep_for(gap);
        ASSERT_FALSE(FlowEnded()) << "ended after " << i << " datagrams";
        Send(app, "more");
      } else if (Recv(app, 3000ms) == "push") {
        ++received;
      }
    }
    if (fromApp) {
      for (int i = 0; i < 100 && far.got < kCount + 1; ++i) std::this_thread::sleep_for(10ms);
      EXPECT_EQ(far.got.load(), kCount + 1);
    } else {
      EXPECT_EQ(received, kCount);
    }
    EXPECT_TRUE(FlowEnded(kIdle * 3));
  }
}

// An echo, then a pause longer than the limit, then a byte: the flow has been
// closed both ways, so the client sees the end instead of waiting for an echo
// that a half-closed flow would never bring back.
TEST_P(RelayIdle, TcpFlowSilentForTheLimitIsClosedAtBothEnds) {
  int listener = TcpFarListener();
  auto [src, app] = TcpNear();
  StartFlow("tcp", "127.0.0.1:" + std::to_string(PortOf(listener)), src);
  int far = Accept(listener);
  ASSERT_GE(far, 0);
  std::string farGot;
  std::atomic<bool> farClosed{false};
  std::thread echo([&, far = far] {
    for (int i = 0; i < 1000; ++i) {
      std::string in;
      auto g = ReadStream(far, 20ms, &in);
      if (g == Got::kClosed) {
        farClosed = true;
        return;
      }
      farGot += in;
      if (g == Got::kData) {
        std::this_thread::sleep_for(kRoundTrip);
        Send(far, in);
      }
    }
  });

  Send(app, "ping");
  std::string back;
  EXPECT_EQ(ReadStream(app, 3000ms, &back), Got::kData);
  EXPECT_EQ(back, "ping");
  std::this_thread::sleep_for(kIdle * 16 / 10);
  Send(app, "x");
  std::string late;
  EXPECT_EQ(ReadStream(app, kIdle * 3, &late), Got::kClosed) << "got: " << late;
  EXPECT_TRUE(FlowEnded(kIdle * 2));
  echo.join();
  EXPECT_TRUE(farClosed);
  EXPECT_EQ(farGot, "ping") << "a byte sent after the limit reached the far end";
}

// Bytes one way only keep a TCP flow up; it is closed at both ends one limit
// after the last byte, not when each direction's own timer happens to expire.
TEST_P(RelayIdle, TcpFlowWithTrafficOneWayEndsOneLimitAfterItsLastByte) {
  constexpr int kCount = 8;
  const auto gap = kIdle * 3 / 10;
  for (bool fromApp : {true, false}) {
    SCOPED_TRACE(fromApp ? "client sends" : "far end sends");
    int listener = TcpFarListener();
    auto [src, app] = TcpNear();
    StartFlow("tcp", "127.0.0.1:" + std::to_string(PortOf(listener)), src);
    int far = Accept(listener);
    ASSERT_GE(far, 0);
    const int sender = fromApp ? app : far, receiver = fromApp ? far : app;

    std::string got;
    Clock::time_point last;
    for (int i = 0; i < kCount; ++i) {
      if (i) std::this_thread::sleep_for(gap);
      ASSERT_FALSE(FlowEnded()) << "ended after " << i << " bytes";
      Send(sender, "b");
      last = Clock::now();
      EXPECT_EQ(ReadStream(receiver, 3000ms, &got), Got::kData);
    }
    EXPECT_EQ(got, std::string(kCount, 'b'));
    EXPECT_EQ(ReadStream(receiver, kIdle * 4), Got::kClosed);
    const auto after = Clock::now() - last;
    EXPECT_GE(after, kIdle - 50ms);
    EXPECT_LE(after, kIdle * 3 / 2)
        << "closed " << std::chrono::duration_cast<std::chrono::milliseconds>(after).count()
        << " ms after the last byte";
    EXPECT_EQ(ReadStream(sender, 1000ms), Got::kClosed);
    EXPECT_TRUE(FlowEnded(2000ms));
  }
}

// A bulk transfer each way, small messages between and after: every byte
// arrives in order across the relay's change to its large buffer and back, and
// once the flow is back to small messages both directions have given their
// large buffers back (an idle flow holds only the small ones).
TEST_P(RelayIdle, TcpBulkAndSmallMessagesArriveIntactAndBulkBuffersAreGivenBack) {
  server->tcpTimeout = 30s;
  int listener = TcpFarListener();
  auto [src, app] = TcpNear();
  StartFlow("tcp", "127.0.0.1:" + std::to_string(PortOf(listener)), src);
  int far = Accept(listener);
  ASSERT_GE(far, 0);
  const std::size_t before = server->IdleBulkBuffers();

  auto pattern = [](std::size_t n, int seed) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = char((i * 131 + std::size_t(seed)) >> 3);
    return s;
  };
  // Sends all of `data` from one thread while this one reads it at the other end.
  auto carry = [&](int from, int to, const std::string& data) {
    std::thread tx([&] {
      std::size_t off = 0;
      for (int i = 0; i < 100000 && off < data.size(); ++i) {
        ssize_t n = ::send(from, data.data() + off, data.size() - off, MSG_NOSIGNAL);
        if (n <= 0) break;
        off += std::size_t(n);
      }
    });
    std::string got;
    std::vector<char> b(65536);
    for (int i = 0; i < 100000 && got.size() < data.size(); ++i) {
      if (!Readable(to, 5000ms)) break;
      ssize_t n = ::recv(to, b.data(), b.size(), 0);
      if (n <= 0) break;
      got.append(b.data(), std::size_t(n));
    }
    tx.join();
    return got;
  };
  struct Step {
    bool fromApp;
    std::size_t size;
  };
  const Step steps[] = {{true, 1}, {true, 3 << 20}, {true, 7}, {false, 3 << 20}, {true, 8192},
                        {false, 100}, {true, 65535 + 3}, {false, 1}, {true, 2}};
  int seed = 0;
  for (const auto& st : steps) {
    SCOPED_TRACE((st.fromApp ? "client sends " : "far end sends ") + std::to_string(st.size));
    const std::string data = pattern(st.size, ++seed);
    const std::string got = carry(st.fromApp ? app : far, st.fromApp ? far : app, data);
    ASSERT_EQ(got.size(), data.size());
    ASSERT_TRUE(got == data) << "bytes changed on the way";
  }
  // Both directions moved bulk data, then came back to small messages and
  // wait: neither holds a large buffer. (How many large buffers the pool made
  // depends on whether one direction gave its buffer back before the other
  // needed one, so only "some, and none held" is fixed.)
  for (int i = 0; i < 200 && server->BulkBuffersInUse() > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(server->BulkBuffersInUse(), 0u);
  EXPECT_GT(server->IdleBulkBuffers(), before) << "the bulk transfers never took a large buffer";
  EXPECT_FALSE(FlowEnded());
}

// Between two connections that can wait for data without a buffer (here
// multiplexer streams, like a tunnel flow's stream and the stack's
// connection), an idle relay holds no pooled buffer, bytes still cross both
// ways whole, and the idle limit still ends the flow at both ends.
namespace {

struct MuxLink {
  std::shared_ptr<mux::Session> client, server;
  std::shared_ptr<mux::Stream> near, far;  // near: opened by the client; far: accepted
};

Task<Result<std::shared_ptr<mux::Stream>>> AcceptOn(std::shared_ptr<mux::Session> s) {
  co_return co_await s->AcceptStream();
}

Task<Result<std::string>> ReadSomeTask(std::shared_ptr<mux::Stream> s) {
  std::string out(256, '\0');
  auto n = co_await s->Read(std::span<uint8_t>(reinterpret_cast<uint8_t*>(out.data()), out.size()));
  if (!n) co_return Err(n.error());
  out.resize(*n);
  co_return out;
}

Task<bool> WriteTask(std::shared_ptr<mux::Stream> s, std::string data) {
  auto w = co_await s->Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
  co_return w.has_value();
}

MuxLink Link(Runtime& rt) {
  asio::ip::tcp::acceptor acc(rt.Context(), {asio::ip::make_address("127.0.0.1"), 0});
  asio::ip::tcp::socket c(rt.Context());
  c.connect(acc.local_endpoint());
  MuxLink l;
  l.client = *mux::Session::Client(std::make_shared<TcpConn>(std::move(c)), {}, rt.Exec());
  l.server = *mux::Session::Server(std::make_shared<TcpConn>(acc.accept()), {}, rt.Exec());
  l.near = *l.client->OpenStream();
  l.far = *zv::testing::RunSync(rt, AcceptOn(l.server));
  return l;
}

Result<std::string> ReadSomeFrom(Runtime& rt, const std::shared_ptr<mux::Stream>& s) {
  return zv::testing::RunSync(rt, ReadSomeTask(s));
}

bool WriteTo(Runtime& rt, const std::shared_ptr<mux::Stream>& s, std::string data) {
  return zv::testing::RunSync(rt, WriteTask(s, std::move(data)));
}

}  // namespace

TEST_P(RelayIdle, IdleFlowBetweenStreamsHoldsNoBufferAndStillEndsAtTheLimit) {
  MuxLink app = Link(rt), tunnel = Link(rt);
  auto p = std::make_shared<std::promise<void>>();
  flowDone = p->get_future();
  asio::co_spawn(asio::make_strand(rt.Exec()), server->Dup2(app.far, tunnel.near, kIdle),
                 [p](std::exception_ptr) { p->set_value(); });
  auto& pool = server->Buffers();

  // Both directions wait for their first bytes without a buffer.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(pool.InUse(), 0u);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(WriteTo(rt, app.near, "ping" + std::to_string(round)));
    auto there = ReadSomeFrom(rt, tunnel.far);
    ASSERT_TRUE(there) << there.error().msg;
    EXPECT_EQ(*there, "ping" + std::to_string(round));
    ASSERT_TRUE(WriteTo(rt, tunnel.far, "pong" + std::to_string(round)));
    auto back = ReadSomeFrom(rt, app.near);
    ASSERT_TRUE(back) << back.error().msg;
    EXPECT_EQ(*back, "pong" + std::to_string(round));
    // Idle again: every buffer the copies took is back in the pool.
    for (int i = 0; i < 100 && pool.InUse() != 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(pool.InUse(), 0u) << "buffers held by an idle flow";
  }
  EXPECT_FALSE(FlowEnded());

  // Silent for the limit: both ends are closed.
  EXPECT_TRUE(FlowEnded(kIdle * 3));
  auto appEnd = ReadSomeFrom(rt, app.near);
  auto tunnelEnd = ReadSomeFrom(rt, tunnel.far);
  EXPECT_FALSE(appEnd);
  EXPECT_FALSE(tunnelEnd);
  EXPECT_EQ(pool.InUse(), 0u);
  for (auto* l : {&app, &tunnel}) {
    l->client->Close();
    l->server->Close();
  }
}

INSTANTIATE_TEST_SUITE_P(Threads, RelayIdle, ::testing::Values(2, 4));
