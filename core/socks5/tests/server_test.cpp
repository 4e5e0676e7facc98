// The engine driven by real SOCKS5 clients over loopback: curl for CONNECT,
// raw clients for every reply code and the negotiation edge cases.
#include <sys/socket.h>

#include <regex>

#include "socks5/handle.h"
#include "socks5/statute/auth.h"
#include "test_support.h"
#include "util/shellwords.h"

using namespace zv;
using namespace s5test;
namespace socks5 = zv::socks5;
namespace st = zv::socks5::statute;

namespace {

// curl's body on success, or "exit status N".
std::string Curl(std::vector<std::string> args) {
  std::vector<std::string> argv = {"curl", "-s", "--max-time", "20"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::string out;
  auto r = RunProcess(argv, &out);
  if (!r) return r.error().msg;
  return out;
}

const Bytes kFailReplyTail = B({0, 1, 0, 0, 0, 0, 0, 0});  // RSV, ATYP 1, 0.0.0.0:0

}  // namespace

TEST(Connect, CurlReachesLoopbackHttpThroughDialFunction) {
  Runtime rt(2);
  HttpServer http(rt, "hello through socks");
  DialLog dials;
  SocksServer s(rt, socks5::NewServer(socks5::WithDial(dials.Func())));
  const std::string port = std::to_string(http.port());

  // --socks5-hostname: the name reaches the dial function unresolved.
  EXPECT_EQ(Curl({"--socks5-hostname", s.Address(), "http://localhost:" + port + "/"}),
            "hello through socks");
  // --socks5: curl resolves and sends an IPv4 address.
  EXPECT_EQ(Curl({"--socks5", s.Address(), "http://127.0.0.1:" + port + "/x"}),
            "hello through socks");
  auto calls = dials.Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0], (std::pair<std::string, std::string>{"tcp", "localhost:" + port}));
  EXPECT_EQ(calls[1], (std::pair<std::string, std::string>{"tcp", "127.0.0.1:" + port}));
  // Every target connection is closed once its client is done (curl may have
  // its whole answer a moment before the engine gets there).
  EXPECT_TRUE(Eventually([&] { return *dials.closes == 2; })) << *dials.closes;
}

TEST(Connect, SuccessReplyCarriesTheTargetsLocalAddress) {
  Runtime rt(2);
  HttpServer http(rt, "x");
  SocksServer s(rt, socks5::NewServer());  // the system's plain dialer
  Client c(s.port());
  ASSERT_EQ(c.Negotiate(B({0})), 0);
  auto rep = c.Request(st::CommandConnect, V4("127.0.0.1", http.port()));
  ASSERT_TRUE(rep);
  EXPECT_EQ(rep->Response, st::RepSuccess);
  EXPECT_EQ(rep->BndAddr.AddrType, st::ATYPIPv4);
  EXPECT_EQ(rep->BndAddr.IP.String(), "127.0.0.1");
  EXPECT_NE(rep->BndAddr.Port, 0);
  c.Write(Str("GET / HTTP/1.0\r\n\r\n"));
  auto got = c.Read(64);
  EXPECT_NE(std::string(got.begin(), got.end()).find("200 OK"), std::string::npos);
}

// A client that sends its method request, credentials, request and first data
// in one write (as a pipelining client may): every byte behind the request
// reaches the target, in order, also when it is more than one read of the
// engine's message buffer.
TEST(Connect, MessagesAndDataInOneWriteKeepEveryByteBehindThem) {
  Runtime rt(2);
  // A TCP echo target.
  auto acc = std::make_shared<asio::ip::tcp::acceptor>(
      rt.Context(), asio::ip::tcp::endpoint{asio::ip::make_address("127.0.0.1"), 0});
  const int port = acc->local_endpoint().port();
  CancelSource stop;
  Spawn(rt.Exec(), [acc, tok = stop.Token(), ex = rt.Exec()]() -> Task<void> {
    for (;;) {
      auto r = co_await UntilCancelled(tok, acc->async_accept(use_nothrow));
      if (!r || std::get<0>(*r)) co_return;
      auto conn = std::make_shared<TcpConn>(std::move(std::get<1>(*r)));
      Spawn(ex, [conn]() -> Task<void> {
        std::array<uint8_t, 4096> buf;
        for (;;) {
          auto n = co_await conn->Read(buf);
          if (!n || !co_await conn->Write(std::span(buf).first(*n))) break;
        }
        conn->Close();
      });
    }
  });
  auto creds = std::make_shared<socks5::StaticCredentials>(
      std::map<std::string, std::string, std::less<>>{{"bob", "pw"}});
  SocksServer open(rt, socks5::NewServer());
  SocksServer locked(rt, socks5::NewServer(socks5::WithCredential(creds)));

  struct Case {
    const char* name;
    bool auth;
    st::AddrSpec dst;
    std::size_t tail;
  } cases[] = {
      {"IPv4, short data", false, V4("127.0.0.1", port), 7},
      {"name, data beyond the buffer", false, Name("localhost", port), 5000},
      {"credentials, much data", true, V4("127.0.0.1", port), 200000},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes tail(c.tail);
    for (std::size_t i = 0; i < tail.size(); ++i) tail[i] = uint8_t(i * 7 + i / 251);
    Bytes all = c.auth ? B({5, 1, 2}) : B({5, 1, 0});
    if (c.auth) all = Cat(all, st::UserPassRequest::New("bob", "pw").Bytes());
    st::Request req;
    req.Command = st::CommandConnect;
    req.DstAddr = c.dst;
    all = Cat(Cat(all, req.Bytes()), tail);

    Client cl(c.auth ? locked.port() : open.port());
    // Written from another thread: with this much data the write waits for the echo being read.
    std::thread writer([&] { cl.Write(all); });
    EXPECT_EQ(cl.Read(2), c.auth ? B({5, 2}) : B({5, 0}));
    if (c.auth) EXPECT_EQ(cl.Read(2), B({1, 0}));
    auto rep = cl.ReadReply();
    ASSERT_TRUE(rep);
    EXPECT_EQ(rep->Response, st::RepSuccess);
    EXPECT_EQ(cl.Read(tail.size()), tail);
    writer.join();
  }
  stop.Cancel();
  std::error_code ec;
  acc->cancel(ec);
}

// Every failure reply code, with the exact reply bytes and ServeConn's result.
TEST(Replies, EveryCodePath) {
  Runtime rt(2);
  // A loopback port with nothing listening: a real refusal.
  uint16_t closed_port;
  {
    asio::ip::tcp::acceptor a(rt.Context(), {asio::ip::make_address("127.0.0.1"), 0});
    closed_port = a.local_endpoint().port();
  }
  HttpServer http(rt, "x");
  const st::AddrSpec v6dst = V4("::1", 8080);
  struct Case {
    const char* name;
    std::string dial_fail;  // dial function error text; empty: the real dialer
    bool hide_local = false;
    std::shared_ptr<socks5::RuleSet> rules;
    Bytes request;
    uint8_t want_code;
    std::string want_err;   // ServeConn's result (prefix)
    std::string want_dial;  // the address the dial function saw
  } cases[] = {
      {"refused", "", false, nullptr, st::Request{5, 1, 0, V4("127.0.0.1", closed_port)}.Bytes(),
       st::RepConnectionRefused,
       "connect to 127.0.0.1:" + std::to_string(closed_port) + " failed, dial tcp 127.0.0.1:", ""},
      {"network unreachable", "dial tcp [::1]:8080: connect: network is unreachable", false,
       nullptr, st::Request{5, 1, 0, v6dst}.Bytes(), st::RepNetworkUnreachable,
       "connect to [::1]:8080 failed, dial tcp [::1]:8080: connect: network is unreachable",
       "[::1]:8080"},
      {"Network Is Unreachable (system text)", "connect: Network is unreachable", false, nullptr,
       st::Request{5, 1, 0, Name("far.test", 1)}.Bytes(), st::RepNetworkUnreachable,
       "connect to far.test:1 failed", "far.test:1"},
      {"tunnel down", "server not connected", false, nullptr,
       st::Request{5, 1, 0, Name("example.test", 443)}.Bytes(), st::RepHostUnreachable,
       "connect to example.test:443 failed, server not connected", "example.test:443"},
      {"rule set", "", false, std::make_shared<socks5::PermitCommand>(false, true, true),
       st::Request{5, 1, 0, Name("blocked.test", 80)}.Bytes(), st::RepRuleFailure,
       "bind to blocked.test:80 blocked by rules", ""},
      {"bind", "", false, nullptr, st::Request{5, 2, 0, V4("127.0.0.1", 1)}.Bytes(),
       st::RepCommandNotSupported, "", ""},
      {"unknown command", "", false, nullptr, st::Request{5, 9, 0, V4("127.0.0.1", 1)}.Bytes(),
       st::RepCommandNotSupported, "unrecognized command[9]", ""},
      {"atyp 5", "", false, nullptr, B({5, 1, 0, 5, 1, 2, 3, 4, 0, 80}),
       st::RepAddrTypeNotSupported, "failed to read destination address, unrecognized address type",
       ""},
      {"dialled connection without a tcp address", "", true, nullptr,
       st::Request{5, 1, 0, V4("127.0.0.1", http.port())}.Bytes(), st::RepAddrTypeNotSupported, "",
       ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    DialLog dials;
    dials.fail = c.dial_fail;
    dials.hide_local = c.hide_local;
    std::vector<socks5::Option> opts;
    if (!c.dial_fail.empty() || c.hide_local) opts.push_back(socks5::WithDial(dials.Func()));
    if (c.rules) opts.push_back(socks5::WithRule(c.rules));
    OneShot one(rt, socks5::NewServer(std::move(opts)));
    Client cl(one.port());
    ASSERT_EQ(cl.Negotiate(B({0})), 0);
    cl.Write(c.request);
    auto reply = cl.Read(10);
    EXPECT_EQ(reply, Cat(B({5, c.want_code}), kFailReplyTail));
    // The connection closes after at most one reply (for the hidden address:
    // the client ends it).
    if (c.hide_local) cl.socket().shutdown(asio::socket_base::shutdown_send);
    EXPECT_TRUE(cl.AtEof());
    auto res = one.Wait();
    if (c.want_err.empty()) {
      if (!c.hide_local) {
        EXPECT_TRUE(res) << res.error().msg;
      }
    } else {
      ASSERT_FALSE(res);
      EXPECT_EQ(res.error().msg.substr(0, c.want_err.size()), c.want_err) << res.error().msg;
    }
    if (!c.want_dial.empty()) {
      auto calls = dials.Calls();
      ASSERT_EQ(calls.size(), 1u);
      EXPECT_EQ(calls[0].second, c.want_dial);
    }
  }
}

TEST(Replies, CodeFromDialErrorText) {
  struct Case {
    const char* text;
    uint8_t code;
  } cases[] = {
      {"dial tcp 127.0.0.1:1: connect: connection refused", 5},
      {"dial tcp 127.0.0.1:1: Connection refused", 5},
      {"dial tcp 10.0.0.1:80: connect: network is unreachable", 3},
      {"server not connected", 4},
      {"dial tcp: lookup nowhere.test: no such host", 4},
      {"i/o timeout", 4},
      {"", 4},
  };
  for (auto& c : cases) EXPECT_EQ(socks5::detail::ReplyCodeForDialError(c.text), c.code) << c.text;
}

TEST(Negotiation, EdgeCases) {
  Runtime rt(2);
  {
    // Only method 2 offered to a server without credentials: 05 FF, then closed.
    OneShot one(rt, socks5::NewServer());
    Client c(one.port());
    c.Write(B({5, 1, 2}));
    EXPECT_EQ(c.Read(2), B({5, 0xff}));
    EXPECT_TRUE(c.AtEof());
    auto r = one.Wait();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().msg, "failed to authenticate: no supported authentication mechanism");
    EXPECT_TRUE(st::IsErr(r.error(), st::kCodeNoSupportedAuth));
  }
  {
    // Version 4 method request: answered with nothing.
    OneShot one(rt, socks5::NewServer());
    Client c(one.port());
    c.Write(B({4, 1, 0}));
    EXPECT_TRUE(c.AtEof());
    auto r = one.Wait();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().msg, "not support version");
  }
  {
    // Version 4 request after a good negotiation: nothing beyond the method reply.
    OneShot one(rt, socks5::NewServer());
    Client c(one.port());
    ASSERT_EQ(c.Negotiate(B({0})), 0);
    c.Write(B({4, 1, 0, 1, 127, 0, 0, 1, 0, 80}));
    EXPECT_TRUE(c.AtEof());
    auto r = one.Wait();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().msg, "failed to read destination address, unrecognized SOCKS version[4]");
  }
  {
    // A client that leaves after the method request.
    OneShot one(rt, socks5::NewServer());
    Client c(one.port());
    c.Write(B({5, 2, 0}));  // one of two methods, then the end
    c.socket().shutdown(asio::socket_base::shutdown_send);
    EXPECT_TRUE(c.AtEof());
    auto r = one.Wait();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().msg, "unexpected EOF");
  }
}

TEST(UserPass, CurlAndRawClientsWithCredentials) {
  Runtime rt(2);
  HttpServer http(rt, "members only");
  std::mutex mu;
  std::vector<std::map<std::string, std::string>> seen;
  auto creds = std::make_shared<socks5::StaticCredentials>(
      std::map<std::string, std::string, std::less<>>{{"alice", "s3cret"}});
  auto dial = [&](std::string network, std::string address, const socks5::Request& req,
                  const CancelToken& tok) -> Task<Result<ConnPtr>> {
    {
      std::lock_guard lk(mu);
      seen.push_back(req.AuthContext.Payload);
    }
    const DialOptions plain;
    co_return co_await Dial(network, address, plain, tok);
  };
  SocksServer s(rt,
                socks5::NewServer(socks5::WithCredential(creds), socks5::WithDialAndRequest(dial)));
  const std::string url = "http://127.0.0.1:" + std::to_string(http.port()) + "/";

  EXPECT_EQ(Curl({"--proxy", "socks5h://alice:s3cret@" + s.Address(), url}), "members only");
  EXPECT_NE(Curl({"--proxy", "socks5h://alice:wrong@" + s.Address(), url}), "members only");
  {
    std::lock_guard lk(mu);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].at("username"), "alice");
    EXPECT_EQ(seen[0].at("password"), "s3cret");
  }

  // Raw: method 2 is chosen, a bad password gets 01 01 and the connection closes.
  OneShot one(rt, s.server());
  Client c(one.port());
  ASSERT_EQ(c.Negotiate(B({0, 2})), 2);
  c.Write(st::UserPassRequest::New("alice", "bad").Bytes());
  EXPECT_EQ(c.Read(2), B({1, 1}));
  EXPECT_TRUE(c.AtEof());
  auto r = one.Wait();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().msg, "failed to authenticate: user authentication failed");
  EXPECT_TRUE(st::IsErr(r.error(), st::kCodeUserAuthFailed));

  // A wrong sub-negotiation version.
  OneShot two(rt, s.server());
  Client c2(two.port());
  ASSERT_EQ(c2.Negotiate(B({2})), 2);
  c2.Write(B({5, 1, 'a', 1, 'b'}));
  EXPECT_TRUE(c2.AtEof());
  auto r2 = two.Wait();
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error().msg, "failed to authenticate: unsupported auth version: 5");
}

TEST(UserPass, AuthenticatorsTriedInOrder) {
  Runtime rt(2);
  auto creds = std::make_shared<socks5::StaticCredentials>(
      std::map<std::string, std::string, std::less<>>{{"u", "p"}});
  auto srv = socks5::NewServer(
      socks5::WithAuthMethods({std::make_shared<socks5::UserPassAuthenticator>(creds),
                               std::make_shared<socks5::NoAuthAuthenticator>()}));
  OneShot one(rt, srv);
  Client c(one.port());
  // The client prefers 0, but the server's first authenticator that the client offers wins.
  ASSERT_EQ(c.Negotiate(B({0, 2})), 2);
  c.Write(st::UserPassRequest::New("u", "p").Bytes());
  EXPECT_EQ(c.Read(2), B({1, 0}));
}

// When the client's direction ends, the target is closed too, even though it
// still has data to send: no half-close.
TEST(Connect, EndOfEitherDirectionClosesBoth) {
  Runtime rt(2);
  asio::ip::tcp::acceptor acc(rt.Context(), {asio::ip::make_address("127.0.0.1"), 0});
  const uint16_t tport = acc.local_endpoint().port();
  auto target_saw_close = std::make_shared<std::promise<bool>>();
  auto fut = target_saw_close->get_future();
  std::thread target([&acc, target_saw_close] {
    // A target that never stops sending: its writes fail once the engine closed it.
    asio::ip::tcp::socket s = acc.accept();
    std::vector<uint8_t> chunk(16384, 'z');
    std::error_code ec;
    for (int i = 0; i < 200000 && !ec; ++i) asio::write(s, asio::buffer(chunk), ec);
    target_saw_close->set_value(bool(ec));
  });

  OneShot one(rt, socks5::NewServer());
  Client c(one.port());
  ASSERT_EQ(c.Negotiate(B({0})), 0);
  auto rep = c.Request(st::CommandConnect, V4("127.0.0.1", tport));
  ASSERT_TRUE(rep);
  ASSERT_EQ(rep->Response, 0);
  EXPECT_EQ(c.Read(1000).size(), 1000u);                  // the target's data flows
  c.socket().shutdown(asio::socket_base::shutdown_send);  // the client's direction ends

  // The client sees its stream end long before the target would stop.
  std::size_t total = 0;
  for (;;) {
    auto got = c.Read(65536);
    total += got.size();
    if (got.size() < 65536 || total > (std::size_t(1) << 31)) break;
  }
  EXPECT_LT(total, std::size_t(200000) * 16384);
  ASSERT_EQ(fut.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(fut.get());
  target.join();
  // ServeConn has returned (either direction may report the first end).
  auto r = one.Wait();
  if (!r) {
    EXPECT_NE(r.error().msg, "ServeConn did not return");
  }
}

TEST(Options, TaskPoolIsUsedAndItsRefusalFallsBack) {
  struct CountingPool : socks5::GPool {
    explicit CountingPool(Executor ex, bool refuse) : ex(ex), refuse(refuse) {}
    Result<void> Submit(std::function<Task<void>()> fn) override {
      ++submitted;
      if (refuse) return Err("pool full");
      Spawn(ex, std::move(fn));
      return {};
    }
    Executor ex;
    bool refuse;
    std::atomic<int> submitted{0};
  };
  Runtime rt(2);
  HttpServer http(rt, "pooled");
  const std::string url = "http://127.0.0.1:" + std::to_string(http.port()) + "/";
  for (bool refuse : {false, true}) {
    auto pool = std::make_shared<CountingPool>(rt.Exec(), refuse);
    SocksServer s(rt, socks5::NewServer(socks5::WithGPool(pool)));
    EXPECT_EQ(Curl({"--socks5", s.Address(), url}), "pooled");
    // One ServeConn from the listener plus the two copy directions.
    EXPECT_EQ(pool->submitted, 3) << refuse;
  }
}

TEST(Logger, StdFormatsIntoItsSinkAndDiscardsByDefault) {
  std::vector<std::string> lines;
  socks5::Std log([&](std::string_view l) { lines.emplace_back(l); });
  socks5::Errorf(log, "connect to {} failed, {}", "a:1", "boom");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(std::regex_match(
      lines[0],
      std::regex(R"(socks5: \d{4}/\d\d/\d\d \d\d:\d\d:\d\d \[E\]: connect to a:1 failed, boom)")))
      << lines[0];
  socks5::Std quiet;
  quiet.Errorf("nothing");  // no sink: nothing happens, nothing breaks
}

TEST(Listen, ReusesAddressAndReportsFailures) {
  Runtime rt(2);
  auto a = RunSync(rt, socks5::ListenTCP("127.0.0.1:0"));
  ASSERT_TRUE(a);
  int on = 0;
  socklen_t len = sizeof on;
  ::getsockopt(a->native_handle(), SOL_SOCKET, SO_REUSEADDR, &on, &len);
  EXPECT_EQ(on, 1);
  const std::string taken = "127.0.0.1:" + std::to_string(a->local_endpoint().port());
  auto b = RunSync(rt, socks5::ListenTCP(taken));
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().msg.rfind("listen tcp " + taken + ": ", 0), 0u) << b.error().msg;
  EXPECT_FALSE(RunSync(rt, socks5::ListenTCP("127.0.0.1")));
  auto any = RunSync(rt, socks5::ListenTCP(":0"));
  ASSERT_TRUE(any);
  EXPECT_TRUE(any->local_endpoint().address().is_unspecified());

  // Cancelling the token ends Serve and closes the listener.
  CancelSource stop;
  auto srv = socks5::NewServer();
  auto fut =
      std::async(std::launch::async, [&] { return RunSync(rt, srv->Serve(*a, stop.Token())); });
  stop.Cancel();
  ASSERT_EQ(fut.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(fut.get());
  EXPECT_FALSE(a->is_open());
}
