// The racing resolver against real DNS servers on loopback port 53. The test
// runs in a network namespace of its own (ctest wraps it), where any 127.0.0.x
// address is free to bind.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "dns/dns_udp.h"
#include "log/log.h"
#include "util/net_conn.h"
#include "util/runtime.h"

namespace zv::dns {
namespace {

using namespace std::chrono_literals;

// A small DNS server on ip:53, run on a thread of its own.
class TestDnsServer {
 public:
  enum class Mode { kAnswer, kSilent, kGarbage, kHold };

  TestDnsServer(const std::string& ip, Mode mode, std::string answer_ip = "", int answers = 1)
      : mode_(mode), answer_ip_(std::move(answer_ip)), answers_(answers), sock_(io_) {
    std::error_code ec;
    asio::ip::udp::endpoint ep(asio::ip::make_address(ip), 53);
    sock_.open(ep.protocol(), ec);
    if (!ec) sock_.bind(ep, ec);
    if (ec) {
      ADD_FAILURE() << "cannot bind " << ip << ":53 (" << ec.message()
                    << "); run this test through ctest, which gives it a network namespace";
      return;
    }
    Receive();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~TestDnsServer() {
    Release();
    io_.stop();
    if (thread_.joinable()) thread_.join();
  }

  int Queries() const { return queries_; }
  // The server counts a query on its own thread, which may come after the
  // resolver already has its answer from another server: wait (bounded).
  int QueriesAtLeast(int n) const {
    for (int i = 0; i < 500 && queries_ < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return queries_;
  }
  // kHold: sends the answers held so far (later ones are held again).
  void Release() {
    asio::post(io_, [this] {
      for (auto& [to, bytes] : held_) sock_.send_to(asio::buffer(bytes), to);
      held_.clear();
    });
  }

 private:
  void Receive() {
    sock_.async_receive_from(asio::buffer(buf_), from_, [this](std::error_code ec, std::size_t n) {
      if (ec) return;
      ++queries_;
      Handle(std::vector<uint8_t>(buf_.begin(), buf_.begin() + long(n)));
      Receive();
    });
  }
  void Handle(std::vector<uint8_t> query) {
    if (mode_ == Mode::kSilent) return;
    if (mode_ == Mode::kGarbage) {
      std::vector<uint8_t> junk = {query.size() > 0 ? query[0] : uint8_t(0), 0x42, 0x80};
      sock_.send_to(asio::buffer(junk), from_);
      return;
    }
    auto q = Message::Parse(query);
    if (!q) return;
    auto r = Message::ReplyTo(*q);
    for (int i = 0; i < answers_; ++i)
      EXPECT_TRUE(r.AddAnswer(q->QuestionName() + " 60 IN A " + answer_ip_));
    auto bytes = *r.Pack();
    if (mode_ == Mode::kHold) {
      held_.emplace_back(from_, std::move(bytes));
      return;
    }
    sock_.send_to(asio::buffer(bytes), from_);
  }

  Mode mode_;
  std::string answer_ip_;
  int answers_;
  asio::io_context io_;
  asio::ip::udp::socket sock_;
  asio::ip::udp::endpoint from_;
  std::array<uint8_t, 2048> buf_{};
  std::atomic<int> queries_{0};
  std::vector<std::pair<asio::ip::udp::endpoint, std::vector<uint8_t>>> held_;
  std::thread thread_;
};

DialFunc PlainDial() {
  return [](std::string network, std::string address,
            const CancelToken& tok) -> Task<Result<ConnPtr>> {
    const DialOptions opts;  // a named object: g++ 12 mishandles temporaries inside co_await
    co_return co_await Dial(network, address, opts, tok);
  };
}

class ResolverTest : public ::testing::Test {
 protected:
  Runtime rt_{2};

  std::shared_ptr<DNSUDPResolver> Make(std::vector<std::string> servers,
                                       std::chrono::milliseconds timeout,
                                       DialFunc dial = PlainDial()) {
    auto r = NewDNSUDPResolver(rt_.Exec(), servers, std::move(dial), timeout);
    EXPECT_TRUE(r) << r.error().msg;
    return r ? *r : nullptr;
  }

  // Runs one exchange. The wait is a guard against a hang, far beyond any
  // limit the resolver under test uses.
  Result<Message> Run(DNSUDPResolver& res, const Message& q) {
    auto fut = asio::co_spawn(asio::make_strand(rt_.Exec()), res.Exchange(q), asio::use_future);
    if (fut.wait_for(60s) != std::future_status::ready) {
      ADD_FAILURE() << "exchange did not finish";
      std::abort();
    }
    return fut.get();
  }

  static Message Query(uint16_t id = 0x1234) {
    return *Message::NewQuery("example.com.", kTypeA, id);
  }
};

TEST_F(ResolverTest, SilentServerDoesNotHoldBackTheAnswer) {
  TestDnsServer silent("127.0.0.2", TestDnsServer::Mode::kSilent);
  TestDnsServer answering("127.0.0.3", TestDnsServer::Mode::kAnswer, "1.2.3.4");
  // A limit far longer than the test guard: the answer must not wait for the silent server.
  auto res = Make({"127.0.0.2", "127.0.0.3"}, 600s);
  log::Capture cap;
  log::SetLevel(log::Level::kDebug);
  auto r = Run(*res, Query(0x4321));
  log::SetLevel(log::Level::kInfo);
  ASSERT_TRUE(r) << r.error().msg;
  EXPECT_EQ(r->Id(), 0x4321);  // the reply is the server's, for the query as sent
  ASSERT_EQ(r->AnswerTexts().size(), 1u);
  EXPECT_NE(r->AnswerTexts()[0].find("1.2.3.4"), std::string::npos);
  EXPECT_EQ(silent.QueriesAtLeast(1), 1);  // both were asked
  EXPECT_TRUE(
      cap.Contains("DNSUDPResolver: Domain lookup example.com. get result from 127.0.0.3:53"))
      << cap.Text();
}

TEST_F(ResolverTest, FirstAnswerWins) {
  // The later server holds its answer until the race is over.
  TestDnsServer late("127.0.0.4", TestDnsServer::Mode::kHold, "2.2.2.2");
  TestDnsServer early("127.0.0.5", TestDnsServer::Mode::kAnswer, "1.1.1.1");
  auto res = Make({"127.0.0.4", "127.0.0.5"}, 5s);
  for (int i = 0; i < 3; ++i) {
    auto r = Run(*res, Query(uint16_t(i)));
    ASSERT_TRUE(r) << r.error().msg;
    ASSERT_EQ(r->AnswerTexts().size(), 1u);
    EXPECT_NE(r->AnswerTexts()[0].find("1.1.1.1"), std::string::npos);
    late.Release();  // the late answer lands on a socket whose race is over
  }
  EXPECT_EQ(late.QueriesAtLeast(3), 3);
}

TEST_F(ResolverTest, EveryServerFailing) {
  struct Case {
    const char* name;
    TestDnsServer::Mode a, b;
  } cases[] = {
      {"both_silent", TestDnsServer::Mode::kSilent, TestDnsServer::Mode::kSilent},
      {"one_silent", TestDnsServer::Mode::kSilent, TestDnsServer::Mode::kHold},
  };
  for (auto& c : cases) {
    TestDnsServer a("127.0.0.6", c.a, "1.1.1.1"), b("127.0.0.7", c.b, "2.2.2.2");
    auto res = Make({"127.0.0.6", "127.0.0.7"}, 200ms);
    auto r = Run(*res, Query());
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().msg, "all DNS UDP clients failed") << c.name;
  }
  // Nobody listening: the refusals come back at once.
  auto res = Make({"127.0.0.8", "127.0.0.9"}, 600s);
  auto r = Run(*res, Query());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().msg, "all DNS UDP clients failed");
  // No servers at all.
  auto none = Make({}, 1s);
  auto n = Run(*none, Query());
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().msg, "all DNS UDP clients failed");
}

TEST_F(ResolverTest, UnparsableFirstReplyIsAnError) {
  TestDnsServer junk("127.0.0.10", TestDnsServer::Mode::kGarbage);
  auto res = Make({"127.0.0.10"}, 5s);
  auto r = Run(*res, Query());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().msg.rfind("dns: ", 0), 0u) << r.error().msg;
}

TEST_F(ResolverTest, RepliesLongerThanOneKilobyteArriveWhole) {
  TestDnsServer big("127.0.0.11", TestDnsServer::Mode::kAnswer, "10.1.2.3", 120);
  auto res = Make({"127.0.0.11"}, 5s);
  auto r = Run(*res, Query());
  ASSERT_TRUE(r) << r.error().msg;
  EXPECT_EQ(r->AnswerCount(), 120u);
  EXPECT_GT(r->Pack()->size(), 1024u);
}

TEST_F(ResolverTest, SocketsComeFromTheInjectedDialer) {
  TestDnsServer a("127.0.0.12", TestDnsServer::Mode::kAnswer, "1.1.1.1");
  TestDnsServer b("127.0.0.13", TestDnsServer::Mode::kAnswer, "2.2.2.2");
  std::mutex mu;
  std::vector<std::string> dialed;
  auto counting = [&, plain = PlainDial()](std::string network, std::string address,
                                           const CancelToken& tok) -> Task<Result<ConnPtr>> {
    {
      std::lock_guard lk(mu);
      dialed.push_back(network + " " + address);
    }
    co_return co_await plain(network, address, tok);
  };
  auto res = Make({"127.0.0.12", "127.0.0.13"}, 5s, counting);
  auto r = Run(*res, Query());
  ASSERT_TRUE(r) << r.error().msg;
  std::lock_guard lk(mu);
  std::sort(dialed.begin(), dialed.end());
  EXPECT_EQ(dialed, (std::vector<std::string>{"udp 127.0.0.12:53", "udp 127.0.0.13:53"}));

  // A dialer that cannot make sockets leaves nothing to race.
  auto failing = [](std::string, std::string, const CancelToken&) -> Task<Result<ConnPtr>> {
    co_return Err("gateway unavailable");
  };
  auto res2 = Make({"127.0.0.12"}, 5s, failing);
  auto r2 = Run(*res2, Query());
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error().msg, "all DNS UDP clients failed");
}

TEST_F(ResolverTest, ADialThatNeverEndsIsCutByTheTimeLimit) {
  // The dial waits for its token only: the time limit must cancel it.
  auto stuck = [](std::string, std::string, const CancelToken& tok) -> Task<Result<ConnPtr>> {
    co_await tok.Wait();
    co_return Err(CancelledError());
  };
  auto res = Make({"127.0.0.14"}, 100ms, stuck);
  auto r = Run(*res, Query());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().msg, "all DNS UDP clients failed");
}

TEST(ResolverConstruction, ServerListIsChecked) {
  Runtime rt(1);
  auto ok = NewDNSUDPResolver(rt.Exec(), {"114.114.114.114", "223.5.5.5"}, PlainDial());
  ASSERT_TRUE(ok);
  ASSERT_EQ((*ok)->Clients().size(), 2u);
  EXPECT_EQ((*ok)->Clients()[0].Url(), "114.114.114.114:53");  // in the order given, port 53
  EXPECT_EQ((*ok)->Clients()[1].Url(), "223.5.5.5:53");
  EXPECT_TRUE((*ok)->Close());

  auto bad = NewDNSUDPResolver(rt.Exec(), {"114.114.114.114", "dns.example"}, PlainDial());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().msg, "invalid DNS server address: dns.example");
  auto nodial = NewDNSUDPResolver(rt.Exec(), {"223.5.5.5"}, nullptr);
  ASSERT_FALSE(nodial);
}

}  // namespace
}  // namespace zv::dns
