#include <gtest/gtest.h>

#include "ksocks/server.h"
#include "log/log.h"
#include "mux/session.h"
#include "mux/stream.h"
#include "util/net_conn.h"
#include "relay/relay.h"
#include "util/testing.h"

using namespace zv;
using namespace zv::ksocks;
using zv::testing::RunSync;
using namespace std::chrono_literals;

namespace {

// Polls cond every 10 ms for at most `limit`.
template <typename F>
bool Eventually(F cond, std::chrono::milliseconds limit = 5000ms) {
  for (auto end = Clock::now() + limit; Clock::now() < end; std::this_thread::sleep_for(10ms))
    if (cond()) return true;
  return cond();
}

std::string ClosedPort(Runtime& rt) {
  asio::ip::tcp::acceptor acc(rt.Context(), {asio::ip::make_address("127.0.0.1"), 0});
  return "127.0.0.1:" + std::to_string(acc.local_endpoint().port());
}

// A loopback TCP echo server. Its connections' threads are joined before it
// goes: a detached one could still be closing its socket after the test's
// runtime (whose reactor the socket uses) is gone.
struct Echo {
  asio::ip::tcp::acceptor acc;
  std::thread th;
  std::mutex mu;
  std::vector<std::shared_ptr<asio::ip::tcp::socket>> conns;  // closed only after their threads end
  std::vector<std::thread> workers;
  explicit Echo(Runtime& rt) : acc(rt.Context(), {asio::ip::make_address("127.0.0.1"), 0}) {
    th = std::thread([this] {
      for (;;) {
        std::error_code ec;
        auto s = std::make_shared<asio::ip::tcp::socket>(acc.accept(ec));
        if (ec) return;
        std::lock_guard lk(mu);
        conns.push_back(s);
        workers.emplace_back([s] {
          std::array<uint8_t, 8192> b;
          std::error_code e;
          for (;;) {
            auto n = s->read_some(asio::buffer(b), e);
            if (e) return;
            asio::write(*s, asio::buffer(b.data(), n), e);
            if (e) return;
          }
        });
      }
    });
  }
  ~Echo() {
    ::shutdown(acc.native_handle(), SHUT_RDWR);
    th.join();
    for (auto& c : conns) ::shutdown(c->native_handle(), SHUT_RDWR);
    for (auto& w : workers) w.join();
  }
  Addr addr() const { return Addr::Tcp(acc.local_endpoint()); }
};

// Each case runs on runtimes of 2 and 4 threads: users' machines have more
// cores than CI's, where tasks truly run side by side.
struct PoolTest : ::testing::TestWithParam<int> {
  Runtime rt{GetParam()};
  std::vector<std::shared_ptr<relay::Relay>> relays;
  std::shared_ptr<Server> server;

  std::shared_ptr<relay::Relay> StartRelay(relay::Options o = {}) {
    o.key_file = ZV_TESTBED_KEY_FILE;
    o.allow.push_back(*relay::Cidr::Parse("127.0.0.0/8"));
    auto r = relay::Relay::Start(rt.Exec(), o);
    EXPECT_TRUE(r);
    relays.push_back(*r);
    return *r;
  }
  void StartServer(std::vector<std::string> servers) {
    ServerConfig c;
    c.Servers = std::move(servers);
    c.Token = "pool-test-token";
    c.DNSCacheDisable = true;
    server = *Server::NewServer(rt.Exec(), c);
    server->SetDialerForTest(CustomdDialer(std::nullopt));
    server->Start();
  }
  void TearDown() override {
    if (server) server->Shutdown();
    for (auto& r : relays) r->Stop();
  }
};

}  // namespace

TEST(DestHeader, Table) {
  struct Case {
    int proto;
    Destination dst;
    std::vector<uint8_t> want;
  } cases[] = {
      {PROXY_TCP, Addr{"tcp", asio::ip::make_address("1.2.3.4"), 443}, {0x06, 0x04, 1, 2, 3, 4, 0xBB, 0x01}},
      {PROXY_UDP, Addr{"udp", asio::ip::make_address("8.8.8.8"), 53}, {0x11, 0x04, 8, 8, 8, 8, 0x35, 0x00}},
      {PROXY_TCP, Addr{"tcp", asio::ip::make_address("::ffff:1.2.3.4"), 80}, {0x06, 0x04, 1, 2, 3, 4, 80, 0}},
      {PROXY_TCP, Addr{"tcp", asio::ip::make_address("2001:db8::1"), 80}, {0x06, 0x04, 0, 0, 0, 0, 80, 0}},
  };
  for (auto& c : cases) EXPECT_EQ(*EncodeDestHeader(c.proto, c.dst), c.want);

  const std::string a14 = "example.cn:443";
  for (auto [proto, byte] : {std::pair{"udp", 0x11}, std::pair{"tcp4", 0x11}, std::pair{"tcp", 0x06},
                             std::pair{"TCP", 0x06}}) {
    auto h = *EncodeDestHeader(PROXY_DOMAIN, ProxyDomainUnit{proto, a14});
    ASSERT_EQ(h.size(), 18u);
    EXPECT_EQ(h[0], 0x12);
    EXPECT_EQ(h[1], byte) << proto;
    EXPECT_EQ(h[2], 0x0E);
    EXPECT_EQ(h[3], 0x00);
    EXPECT_EQ(std::string(h.begin() + 4, h.end()), a14);
  }
  EXPECT_TRUE(EncodeDestHeader(PROXY_DOMAIN, ProxyDomainUnit{"tcp", std::string(252, 'a')}));
  EXPECT_FALSE(EncodeDestHeader(PROXY_DOMAIN, ProxyDomainUnit{"tcp", std::string(253, 'a')}));
}

TEST_P(PoolTest, FailsOverFromARefusedServerAndRelaysTraffic) {
  Echo echo(rt);
  auto relay = StartRelay();
  server = nullptr;
  ServerConfig c;
  c.Servers = {ClosedPort(rt), relay->Address()};
  c.DNSCacheDisable = true;
  server = *Server::NewServer(rt.Exec(), c);
  server->SetDialerForTest(CustomdDialer(std::nullopt));
  std::atomic<bool> saw_changing{false};
  server->Start();
  ASSERT_TRUE(Eventually([&] {
    if (server->Status.load() == StatusChanging) saw_changing = true;
    return saw_changing.load();
  }));
  ASSERT_TRUE(Eventually([&] { return server->Status.load() == StatusConnected && server->TotalSessionCount == 1; }));
  EXPECT_EQ(server->Error.load(), 0);

  auto conn = RunSync(rt, server->genNextConn(PROXY_TCP, echo.addr()));
  ASSERT_TRUE(conn) << conn.error().msg;
  const std::string msg = "hello through the tunnel";
  ASSERT_TRUE(RunSync(rt, (*conn)->Write(std::span((const uint8_t*)msg.data(), msg.size()))));
  std::vector<uint8_t> back(msg.size());
  ASSERT_TRUE(RunSync(rt, ReadFull(**conn, back)));
  EXPECT_EQ(std::string(back.begin(), back.end()), msg);
  // The session counts a write once its send loop resumes after it, which may
  // come after the echo is already back here.
  EXPECT_TRUE(Eventually([&] { return server->DataOut.load() > msg.size(); })) << server->DataOut.load();
  EXPECT_GT(server->DataIn.load(), msg.size());
  (*conn)->Close();
}

TEST_P(PoolTest, SessionGivesMaxStreamStreamsThenANewSessionFollows) {
  relay::Options o;
  o.max_streams = 3;
  auto relay = StartRelay(o);
  StartServer({relay->Address()});
  std::vector<ConnPtr> taken;
  for (int i = 0; i < 3; ++i) {
    auto c = RunSync(rt, server->genNextConn(PROXY_TCP, Addr{"tcp", asio::ip::make_address("127.0.0.1"), 9}));
    ASSERT_TRUE(c);
    taken.push_back(*c);
  }
  std::vector<uint32_t> ids;
  for (auto& c : taken) {
    auto ss = std::dynamic_pointer_cast<SignalStream>(c);
    ASSERT_TRUE(ss);
    ids.push_back(std::dynamic_pointer_cast<mux::Stream>(ss->Conn)->Id());
  }
  EXPECT_EQ(ids, (std::vector<uint32_t>{3, 5, 7}));
  ASSERT_TRUE(Eventually([&] { return relay->sessions.load() >= 2; }));
  // The pool keeps filling the queue of 8 with further sessions of 3 streams:
  // 3 taken + 8 queued + 1 held = 12 streams, 4 sessions.
  ASSERT_TRUE(Eventually([&] { return server->TotalSessionCount.load() == 4 && relay->live_sessions.load() == 4; }));

  // Closing a stream twice counts once; after all three, the first session ends.
  auto first = std::dynamic_pointer_cast<SignalStream>(taken[0]);
  first->Close();
  first->Close();
  EXPECT_EQ(first->CloseTime.load(), 2u);
  EXPECT_EQ(first->Parent->ChildNotify.Count(), 2);
  taken[1]->Close();
  taken[2]->Close();
  ASSERT_TRUE(Eventually([&] { return server->TotalSessionCount.load() == 3; }));
  ASSERT_TRUE(Eventually([&] { return relay->live_sessions.load() == 3; }));
}

// The first relay goes away with streams of its session queued and one flow on
// it: the flow ends, the pool moves to the next relay at once, and a flow
// asked for right away gets a working stream of the new session (not a
// queued one of the dead session, whose header write would fail).
TEST_P(PoolTest, AFailedSessionIsReplacedAndItsQueuedStreamsAreNeverHandedOut) {
  log::Capture cap;
  Echo echo(rt);
  auto first = StartRelay();
  auto second = StartRelay();
  StartServer({first->Address(), second->Address()});
  ASSERT_TRUE(Eventually([&] { return server->Status.load() == StatusConnected && first->live_sessions.load() == 1; }));
  auto echoes = [&](const ConnPtr& c, const std::string& msg) {
    if (!RunSync(rt, c->Write(std::span((const uint8_t*)msg.data(), msg.size())))) return false;
    std::vector<uint8_t> back(msg.size());
    return RunSync(rt, ReadFull(*c, back)) && std::string(back.begin(), back.end()) == msg;
  };
  auto on_first = RunSync(rt, server->genNextConn(PROXY_TCP, echo.addr()));
  ASSERT_TRUE(on_first) << on_first.error().msg;
  ASSERT_TRUE(echoes(*on_first, "before"));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the pool queues more of its streams

  first->Stop();
  std::vector<uint8_t> buf(16);
  EXPECT_FALSE(RunSync(rt, (*on_first)->Read(buf)));  // ends, does not hang
  // The flow may end by the stream's own FIN, sent as the relay stops, a
  // moment before the client sees the connection go: the claims below are
  // about a session the client knows has failed.
  auto dead = std::dynamic_pointer_cast<SignalStream>(*on_first)->Parent;
  ASSERT_TRUE(Eventually([&] { return dead->IsError.load(); }));
  for (int i = 0; i < int(kConnChannelSize) + 2; ++i) {
    auto c = RunSync(rt, server->genNextConn(PROXY_TCP, echo.addr()));
    ASSERT_TRUE(c) << i << ": " << c.error().msg;
    auto ss = std::dynamic_pointer_cast<SignalStream>(*c);
    ASSERT_TRUE(ss);
    EXPECT_FALSE(ss->Parent->IsError.load());
    EXPECT_TRUE(echoes(*c, "after " + std::to_string(i)));
    (*c)->Close();
  }
  EXPECT_TRUE(cap.Contains("failed, changing server"));
  EXPECT_EQ(server->Status.load(), StatusConnected);
  EXPECT_GE(second->live_sessions.load(), 1);
  (*on_first)->Close();
}

TEST_P(PoolTest, TrafficRefusalStopsTheServerWithItsError) {
  log::Capture cap;
  relay::Options o;
  o.refuse = 1;
  auto relay = StartRelay(o);
  StartServer({relay->Address()});
  ASSERT_TRUE(Eventually([&] { return server->Status.load() == StatusClosed; }));
  EXPECT_EQ(server->Error.load(), 1);
  EXPECT_EQ(server->DataIn.load(), 0u);
  EXPECT_TRUE(cap.Contains("NewKelvraSession Error:ErrorTrafficExceeded, wait server stoped"));
  server->Shutdown();
  EXPECT_TRUE(cap.Contains("Server already closed"));
  EXPECT_FALSE(cap.Contains("pool-test-token"));
  auto c = RunSync(rt, server->genNextConn(PROXY_TCP, Addr{"tcp", asio::ip::make_address("127.0.0.1"), 9}));
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().msg, "server not connected");
}

TEST_P(PoolTest, ShutdownStopsEverythingAndResetsCounters) {
  log::Capture cap;
  auto relay = StartRelay();
  StartServer({relay->Address()});
  ASSERT_TRUE(Eventually([&] { return server->TotalSessionCount.load() == 1; }));
  server->Shutdown();
  EXPECT_EQ(server->Status.load(), StatusClosed);
  EXPECT_EQ(server->TotalSessionCount.load(), 0);
  EXPECT_EQ(server->DataIn.load(), 0u);
  EXPECT_EQ(server->DataOut.load(), 0u);
  auto text = cap.Text();
  auto order = {"start task: conn pool", "start task: runtime watcher", "server conn pool exit",
                "runtime watcher exit", "Server all routine exit"};
  std::size_t pos = 0;
  for (auto line : {"start task: conn pool", "start task: runtime watcher"}) {
    auto at = text.find(line, pos);
    ASSERT_NE(at, std::string::npos) << line;
    pos = at;
  }
  for (auto line : order) EXPECT_NE(text.find(line), std::string::npos) << line;
  EXPECT_LT(text.find("runtime watcher exit"), text.find("Server all routine exit"));
  EXPECT_TRUE(cap.Contains("Memory alloc: "));
  ASSERT_TRUE(Eventually([&] { return relay->live_sessions.load() == 0; }));
}

// A tunnel flow as the adapter makes it: the app's side (a multiplexer stream
// here, which like the stack's connection can wait for data without a buffer)
// relayed to a stream the pool hands out. The handed-out stream tells when data
// waits, so an idle flow holds no relay buffer in either direction; after a
// bulk transfer its large buffers sit in the pool until two memory releases
// with no flow taking them.
TEST_P(PoolTest, AnIdleTunnelFlowHoldsNoBufferAndItsPooledBuffersAreFreedOnceUnused) {
  Echo echo(rt);
  auto relay = StartRelay();
  ServerConfig c;
  c.Servers = {relay->Address()};
  c.DNSCacheDisable = true;
  server = *Server::NewServer(rt.Exec(), c);
  server->SetDialerForTest(CustomdDialer(std::nullopt));
  server->SetMemoryReleasePeriodForTest(std::chrono::hours(1));  // the test releases
  server->Start();
  ASSERT_TRUE(Eventually([&] { return server->Status.load() == StatusConnected; }));

  auto tunnel = RunSync(rt, server->genNextConn(PROXY_TCP, echo.addr()));
  ASSERT_TRUE(tunnel) << tunnel.error().msg;
  EXPECT_FALSE((*tunnel)->ReadReady()) << "nothing was sent, nothing can be waiting";
  const std::string ping = "ping";
  ASSERT_TRUE(RunSync(rt, (*tunnel)->Write(std::span((const uint8_t*)ping.data(), ping.size()))));
  ASSERT_TRUE(RunSync(rt, (*tunnel)->WaitReadable()));
  EXPECT_TRUE((*tunnel)->ReadReady());
  std::vector<uint8_t> back(ping.size());
  ASSERT_TRUE(RunSync(rt, ReadFull(**tunnel, back)));
  EXPECT_EQ(std::string(back.begin(), back.end()), ping);
  EXPECT_FALSE((*tunnel)->ReadReady());

  asio::ip::tcp::acceptor acc(rt.Context(), {asio::ip::make_address("127.0.0.1"), 0});
  asio::ip::tcp::socket sock(rt.Context());
  sock.connect(acc.local_endpoint());
  auto appClient = *mux::Session::Client(std::make_shared<TcpConn>(std::move(sock)), {}, rt.Exec());
  auto appServer = *mux::Session::Server(std::make_shared<TcpConn>(acc.accept()), {}, rt.Exec());
  auto app = *appClient->OpenStream();
  auto accepted = RunSync(rt, [](std::shared_ptr<mux::Session> s) -> Task<Result<std::shared_ptr<mux::Stream>>> {
    co_return co_await s->AcceptStream();
  }(appServer));
  ASSERT_TRUE(accepted) << accepted.error().msg;
  auto done = std::make_shared<std::promise<void>>();
  auto flowDone = done->get_future();
  asio::co_spawn(asio::make_strand(rt.Exec()), server->Dup2(*accepted, *tunnel, std::chrono::seconds(60)),
                 [done](std::exception_ptr) { done->set_value(); });

  // A bulk transfer both ways (the echo sends it all back), a small message, then silence.
  std::vector<uint8_t> bulk(1 << 20);
  for (std::size_t i = 0; i < bulk.size(); ++i) bulk[i] = uint8_t(i * 7 + (i >> 11));
  std::thread tx([&] { EXPECT_TRUE(RunSync(rt, app->Write(std::span<const uint8_t>(bulk)))); });
  std::vector<uint8_t> got(bulk.size());
  auto read = RunSync(rt, ReadFull(*app, got));
  tx.join();
  ASSERT_TRUE(read) << read.error().msg;
  EXPECT_TRUE(got == bulk) << "bytes changed on the way";
  // A small message each way after it: both directions are back to small reads.
  ASSERT_TRUE(RunSync(rt, app->Write(std::span((const uint8_t*)ping.data(), ping.size()))));
  ASSERT_TRUE(RunSync(rt, ReadFull(*app, back)));
  EXPECT_EQ(std::string(back.begin(), back.end()), ping);

  EXPECT_TRUE(Eventually([&] { return server->Buffers().InUse() == 0; }))
      << server->Buffers().InUse() << " relay buffers held by an idle flow";
  EXPECT_GE(server->IdleBulkBuffers(), 1u) << "the transfer used no large buffer: nothing to give back";
  // Used since the last release: kept. Unused through a whole period: freed.
  server->ReleaseIdleMemory();
  EXPECT_GE(server->IdleBulkBuffers(), 1u);
  server->ReleaseIdleMemory();
  EXPECT_EQ(server->IdleBulkBuffers(), 0u);
  EXPECT_EQ(server->Buffers().Idle(), 0u);
  EXPECT_EQ(flowDone.wait_for(std::chrono::seconds(0)), std::future_status::timeout) << "the flow ended";

  // The flow still works after its buffers went.
  ASSERT_TRUE(RunSync(rt, app->Write(std::span((const uint8_t*)ping.data(), ping.size()))));
  ASSERT_TRUE(RunSync(rt, ReadFull(*app, back)));
  EXPECT_EQ(std::string(back.begin(), back.end()), ping);

  app->Close();
  (*tunnel)->Close();
  EXPECT_EQ(flowDone.wait_for(std::chrono::seconds(15)), std::future_status::ready);
  appClient->Close();
  appServer->Close();
}

INSTANTIATE_TEST_SUITE_P(Threads, PoolTest, ::testing::Values(2, 4));
