#include <gtest/gtest.h>
#include <sys/ioctl.h>

#include <asio/experimental/append.hpp>
#include <future>

#include "util/bounded_queue.h"
#include "util/buffer_pool.h"
#include "util/cancel.h"
#include "util/net_conn.h"
#include "util/runtime.h"
#include "util/shellwords.h"
#include "util/wait_group.h"

using namespace zv;
using namespace std::chrono_literals;

namespace {

// Runs a coroutine on the runtime and waits for its result on this thread.
template <typename T>
T RunSync(Runtime& rt, Task<T> t) {
  std::promise<T> p;
  auto f = p.get_future();
  asio::co_spawn(rt.Exec(), std::move(t), [&p](std::exception_ptr e, T v) {
    if (e) p.set_exception(e);
    else p.set_value(std::move(v));
  });
  return f.get();
}

}  // namespace

TEST(ShellSplit, Table) {
  struct Case {
    const char* in;
    std::vector<std::string> want;
  } cases[] = {
      {"ip addr add 192.168.133.2/24 dev tun0", {"ip", "addr", "add", "192.168.133.2/24", "dev", "tun0"}},
      {"  a\t b\r\nc  ", {"a", "b", "c"}},
      {"say 'hello world' \"x y\"", {"say", "hello world", "x y"}},
      {"a\\ b c", {"a b", "c"}},
      {"\"q\\\"uote\" 'no\\escape'", {"q\"uote", "no\\escape"}},
      {"cmd # comment here", {"cmd"}},
      {"a#b", {"a#b"}},
      {"''", {""}},
      {"", {}},
  };
  for (auto& c : cases) {
    auto r = ShellSplit(c.in);
    ASSERT_TRUE(r) << c.in;
    EXPECT_EQ(*r, c.want) << c.in;
  }
  for (const char* bad : {"'open", "\"open", "trailing\\"}) EXPECT_FALSE(ShellSplit(bad)) << bad;
}

TEST(RunProcess, CapturesCombinedOutputAndExitStatus) {
  std::string out;
  ASSERT_TRUE(RunProcess({"sh", "-c", "echo out; echo err >&2"}, &out));
  EXPECT_EQ(out, "out\nerr\n");
  auto r = RunProcess({"sh", "-c", "echo bad; exit 3"}, &out);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().msg, "exit status 3");
  EXPECT_EQ(out, "bad\n");
  EXPECT_FALSE(RunProcess({"/nonexistent/program"}, &out));
}

TEST(SplitHostPort, Table) {
  auto ok = SplitHostPort("1.2.3.4:443");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->first, "1.2.3.4");
  EXPECT_EQ(ok->second, 443);
  auto v6 = SplitHostPort("[::1]:53");
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->first, "::1");
  auto name = SplitHostPort("example.test:80");
  ASSERT_TRUE(name);
  EXPECT_EQ(name->first, "example.test");
  for (const char* bad : {"1.2.3.4", "1.2.3.4:", "1.2.3.4:65536", "::1:80", "[::1]", "h:12x"})
    EXPECT_FALSE(SplitHostPort(bad)) << bad;
}

TEST(Cancel, WaitsWakeOnCancelAndLinkedSourcesFollow) {
  Runtime rt(2);
  CancelSource parent;
  auto child = CancelSource::Linked(parent.Token());
  WaitGroup wg;
  std::atomic<int> woke{0};
  for (auto tok : {parent.Token(), child.Token()}) {
    wg.Add();
    Spawn(rt.Exec(), [&, tok]() -> Task<void> {
      bool slept = co_await SleepFor(1h, tok);
      if (!slept) woke++;
      wg.Done();
    });
  }
  parent.Cancel();
  wg.Wait();
  EXPECT_EQ(woke, 2);
  EXPECT_TRUE(child.Cancelled());
  // Registering on an already cancelled token runs the callback at once.
  bool ran = false;
  auto reg = parent.Token().OnCancel([&] { ran = true; });
  EXPECT_TRUE(ran);
}

TEST(BoundedQueue, BlocksWhenFullAndHonoursCancelAndClose) {
  Runtime rt(2);
  BoundedQueue<int> q(rt.Exec(), 2);
  CancelSource cs;
  EXPECT_TRUE(q.TryPut(1));
  EXPECT_TRUE(q.TryPut(2));
  EXPECT_FALSE(q.TryPut(3));
  auto put = std::async(std::launch::async, [&] { return RunSync(rt, q.Put(3, cs.Token())); });
  EXPECT_EQ(put.wait_for(100ms), std::future_status::timeout);
  cs.Cancel();
  auto pr = put.get();
  ASSERT_FALSE(pr);
  EXPECT_TRUE(pr.error().is(Errc::kCancelled));
  EXPECT_EQ(*RunSync(rt, q.Take()), 1);
  EXPECT_EQ(*q.TryTake(), 2);
  EXPECT_FALSE(q.TryTake());
  auto take = std::async(std::launch::async, [&] { return RunSync(rt, q.Take()); });
  q.Close();
  auto tr = take.get();
  ASSERT_FALSE(tr);
  EXPECT_TRUE(tr.error().is(Errc::kClosed));
}

// Starts a task on the runtime without blocking it; the future holds its result.
template <typename T>
std::future<T> StartTask(Runtime& rt, Task<T> t) {
  auto p = std::make_shared<std::promise<T>>();
  auto f = p->get_future();
  asio::co_spawn(rt.Exec(), std::move(t), [p](std::exception_ptr e, T v) {
    if (e) {
      p->set_exception(e);
    } else {
      p->set_value(std::move(v));
    }
  });
  return f;
}

// Runs fn on the executor after `hops` other turns of it.
void PostAfter(const Executor& ex, int hops, std::function<void()> fn) {
  asio::post(ex, [ex, hops, fn = std::move(fn)]() mutable {
    if (hops == 0) {
      fn();
    } else {
      PostAfter(ex, hops - 1, std::move(fn));
    }
  });
}

// The queue carries tunnel streams, each closed exactly once by whoever holds
// it: a wait whose token fires in the very turn the value changes hands must
// neither drop the value nor report as not queued one a taker holds. One
// thread, so each interleaving (token first or hand-off first, after a few
// turns) is the same on every run.
TEST(BoundedQueue, AHandOffMeetingTheTokenHappensExactlyOnce) {
  Runtime rt(1);
  for (bool cancelFirst : {true, false}) {
    for (int hops = 0; hops < 5; ++hops) {
      SCOPED_TRACE("cancel first " + std::to_string(cancelFirst) + ", after " + std::to_string(hops) + " turns");
      {  // a waiting Take
        BoundedQueue<std::shared_ptr<int>> q(rt.Exec(), 1);
        CancelSource cs;
        const CancelToken tok = cs.Token();  // outlives the task, which holds it by reference
        auto value = std::make_shared<int>(7);
        auto take = StartTask(rt, q.Take(tok));
        PostAfter(rt.Exec(), hops, [&] {
          if (cancelFirst) cs.Cancel();
          EXPECT_TRUE(q.TryPut(value));
          if (!cancelFirst) cs.Cancel();
        });
        ASSERT_EQ(take.wait_for(10s), std::future_status::ready);
        auto got = take.get();
        auto left = q.TryTake();
        if (got) {
          EXPECT_EQ(*got, value);
          EXPECT_FALSE(left) << "handed out and still queued";
        } else {
          EXPECT_TRUE(got.error().is(Errc::kCancelled));
          ASSERT_TRUE(left) << "the value is lost: neither returned nor queued";
          EXPECT_EQ(*left, value);
        }
      }
      {  // a waiting Put on a full queue
        BoundedQueue<std::shared_ptr<int>> q(rt.Exec(), 1);
        CancelSource cs;
        auto first = std::make_shared<int>(1), second = std::make_shared<int>(2);
        const CancelToken tok = cs.Token();
        ASSERT_TRUE(q.TryPut(first));
        auto put = StartTask(rt, q.Put(second, tok));
        std::optional<std::shared_ptr<int>> taken;
        PostAfter(rt.Exec(), hops, [&] {
          if (cancelFirst) cs.Cancel();
          taken = q.TryTake();
          if (!cancelFirst) cs.Cancel();
        });
        ASSERT_EQ(put.wait_for(10s), std::future_status::ready);
        auto r = put.get();
        ASSERT_TRUE(taken);
        EXPECT_EQ(*taken, first);
        auto queued = q.TryTake();
        if (r) {
          ASSERT_TRUE(queued) << "reported queued but is not";
          EXPECT_EQ(*queued, second);
        } else {
          EXPECT_TRUE(r.error().is(Errc::kCancelled));
          EXPECT_FALSE(queued) << "reported not queued, yet a taker would get it (and the caller closes it)";
        }
      }
    }
  }
}

// A server may run one loop of one thread per core: tasks on each such loop
// need no strand (nothing else runs them at the same time), tasks on a loop of
// two threads do, and a task started from another task's strand goes beside it.
TEST(Runtime, OnlyLoopsOfSeveralThreadsGiveTasksAStrand) {
  // (asio's target<T>() does not check the type: ask for the type itself.)
  auto strand = [](const Executor& ex) {
    return detail::TaskExecutor(ex).target_type() == typeid(asio::strand<Executor>);
  };
  Runtime a(1), b(1), pool(2);
  EXPECT_FALSE(strand(a.Exec()));
  EXPECT_FALSE(strand(b.Exec())) << "only the first loop of one thread was recognised";
  EXPECT_TRUE(strand(pool.Exec()));
  EXPECT_TRUE(strand(asio::make_strand(pool.Exec())));
  EXPECT_FALSE(strand(asio::make_strand(b.Exec())));
  a.Stop();  // its mark goes with it: another loop may be made at that address later
  EXPECT_TRUE(strand(a.Exec()));
  Runtime c(1);
  EXPECT_FALSE(strand(c.Exec()));
}

// A TCP connection on loopback: the dialled end and the accepted one.
struct LoopbackPair {
  Result<ConnPtr> client;
  std::shared_ptr<TcpConn> server;
};
LoopbackPair DialLoopback(Runtime& rt) {
  asio::ip::tcp::acceptor acc(rt.Context(), {asio::ip::make_address("127.0.0.1"), 0});
  auto port = acc.local_endpoint().port();
  LoopbackPair p{RunSync(rt, Dial("tcp", "127.0.0.1:" + std::to_string(port), {})), nullptr};
  if (p.client) p.server = std::make_shared<TcpConn>(acc.accept());
  return p;
}

TEST(TcpConn, EchoDeadlineAndCloseFromAnotherTask) {
  Runtime rt(2);
  auto [client, server] = DialLoopback(rt);
  ASSERT_TRUE(client);

  auto c = *client;
  const uint8_t msg[] = {1, 2, 3};
  ASSERT_EQ(*RunSync(rt, c->Write(msg)), 3u);
  std::array<uint8_t, 3> got{};
  ASSERT_TRUE(RunSync(rt, ReadFull(*server, got)));
  EXPECT_EQ(got, (std::array<uint8_t, 3>{1, 2, 3}));

  server->SetReadDeadline(Clock::now() + 50ms);
  auto r = RunSync(rt, server->Read(got));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(Errc::kTimeout));
  // A wait that timed out leaves the connection whole, and a deadline's timer
  // never ends a later read: each of these waits, then gets its byte.
  for (uint8_t i = 0; i < 3; ++i) {
    server->SetReadDeadline(i == 2 ? kNoDeadline : Clock::now() + (i == 0 ? 5s : 60ms));
    auto reading = std::async(std::launch::async, [&] { return RunSync(rt, server->Read(std::span(got).first(1))); });
    if (i == 1) {  // nothing comes before its deadline
      ASSERT_EQ(reading.wait_for(5s), std::future_status::ready);
      auto late = reading.get();
      ASSERT_FALSE(late);
      EXPECT_TRUE(late.error().is(Errc::kTimeout));
      server->SetReadDeadline(kNoDeadline);
      reading = std::async(std::launch::async, [&] { return RunSync(rt, server->Read(std::span(got).first(1))); });
    }
    EXPECT_EQ(reading.wait_for(20ms), std::future_status::timeout) << int(i);
    const uint8_t b[] = {uint8_t(10 + i)};
    ASSERT_TRUE(RunSync(rt, c->Write(b)));
    auto n = reading.get();
    ASSERT_TRUE(n) << int(i) << ": " << n.error().msg;
    EXPECT_EQ(got[0], 10 + i);
  }
  server->SetReadDeadline(kNoDeadline);

  auto blocked = std::async(std::launch::async, [&] { return RunSync(rt, server->Read(got)); });
  EXPECT_EQ(blocked.wait_for(50ms), std::future_status::timeout);
  server->Close();
  EXPECT_FALSE(blocked.get());
  // The peer sees the end of the stream.
  auto eof = RunSync(rt, c->Read(got));
  ASSERT_FALSE(eof);
  EXPECT_TRUE(eof.error().is(Errc::kEof));
}

// Reads and writes that need not wait are done at once; the rest of a write
// that fills the send buffer, and a read that finds nothing, wait under the
// deadline as before.
TEST(TcpConn, WritesLargerThanTheSendBufferAndDeadlinesStillHold) {
  Runtime rt(2);
  auto [client, server] = DialLoopback(rt);
  ASSERT_TRUE(client);
  auto c = *client;

  std::vector<uint8_t> big(32 << 20);
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = uint8_t(i * 7 + (i >> 13));
  c->SetWriteDeadline(Clock::now() + 20s);
  auto writing = std::async(std::launch::async, [&] { return RunSync(rt, c->Write(big)); });
  EXPECT_EQ(writing.wait_for(50ms), std::future_status::timeout) << "32 MiB fit the socket buffers";
  std::vector<uint8_t> got(big.size());
  ASSERT_TRUE(RunSync(rt, ReadFull(*server, got)));
  auto w = writing.get();
  ASSERT_TRUE(w) << w.error().msg;
  EXPECT_EQ(*w, big.size());
  EXPECT_TRUE(got == big) << "bytes lost, doubled or reordered";

  // Bytes waiting do not beat a deadline that has passed.
  const uint8_t one[] = {9};
  ASSERT_TRUE(RunSync(rt, c->Write(one)));
  server->SetReadDeadline(Clock::now() - 1ms);
  auto late = RunSync(rt, server->Read(got));
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().is(Errc::kTimeout));
  server->SetReadDeadline(kNoDeadline);
  ASSERT_EQ(*RunSync(rt, server->Read(got)), 1u);
  EXPECT_EQ(got[0], 9);

  // A write that fills both buffers and then waits ends at its deadline.
  c->SetWriteDeadline(Clock::now() + 100ms);
  auto stuck = RunSync(rt, c->Write(big));
  ASSERT_FALSE(stuck);
  EXPECT_TRUE(stuck.error().is(Errc::kTimeout));
}

// Reads that find bytes waiting complete at once, yet a reader whose socket
// never runs dry still lets the other tasks of its thread run.
TEST(TcpConn, AReaderThatNeverWaitsStillLetsOtherTasksRun) {
  Runtime rt(1);
  auto [client, server] = DialLoopback(rt);
  ASSERT_TRUE(client);
  constexpr std::size_t kChunk = 1024, kReads = 48;
  std::vector<uint8_t> all(kChunk * kReads, 7);
  ASSERT_TRUE(RunSync(rt, (*client)->Write(all)));
  // All of it waits in the reader's socket before the reader starts.
  for (int i = 0; i < 200; ++i) {
    int queued = 0;
    ::ioctl(server->Socket().native_handle(), FIONREAD, &queued);
    if (std::size_t(queued) == all.size()) break;
    std::this_thread::sleep_for(5ms);
  }

  std::atomic<std::size_t> got{0}, seen_by_other{SIZE_MAX};
  std::promise<void> done;
  auto reader = [&]() -> Task<void> {
    std::array<uint8_t, kChunk> buf{};
    for (std::size_t i = 0; i < kReads; ++i) {
      auto n = co_await server->Read(buf);
      if (!n) break;
      got += *n;
    }
    done.set_value();
  };
  // Both are started from the runtime's own thread, the reader first, so the
  // other task waits in the queue before the reader can have read anything.
  asio::post(rt.Exec(), [&] {
    asio::co_spawn(rt.Exec(), reader, asio::detached);
    asio::post(rt.Exec(), [&] { seen_by_other = got.load(); });
  });
  ASSERT_EQ(done.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_EQ(got.load(), all.size());
  EXPECT_LT(seen_by_other.load(), all.size()) << "the other task ran only after the reader had read everything";
}

TEST(Dial, ReportsBothEndsAsThePeerSeesThem) {
  Runtime rt(2);
  auto [client, server] = DialLoopback(rt);
  ASSERT_TRUE(client);
  const Addr local = (*client)->LocalAddr(), remote = (*client)->RemoteAddr();
  EXPECT_EQ(remote.network, "tcp");
  EXPECT_EQ(remote.ToString(), server->LocalAddr().ToString());
  EXPECT_EQ(local.ToString(), server->RemoteAddr().ToString());
  EXPECT_NE(local.port, 0);
}

TEST(Dial, ReportsRefusalAndBadAddresses) {
  Runtime rt(2);
  asio::ip::tcp::acceptor acc(rt.Context(), {asio::ip::make_address("127.0.0.1"), 0});
  auto port = acc.local_endpoint().port();
  acc.close();
  auto r = RunSync(rt, Dial("tcp", "127.0.0.1:" + std::to_string(port), {}));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().msg.find("refused"), std::string::npos) << r.error().msg;
  EXPECT_FALSE(RunSync(rt, Dial("tcp", "127.0.0.1", {})));
  EXPECT_FALSE(RunSync(rt, Dial("sctp", "127.0.0.1:1", {})));
  auto u = RunSync(rt, Dial("UDP", "127.0.0.1:9", {}));
  ASSERT_TRUE(u);
  EXPECT_EQ((*u)->RemoteAddr().network, "udp");
}

// With a read deadline or without: the deadline's own cancellation must not
// hide the close's.
TEST(UdpConn, CloseWakesAPendingRead) {
  Runtime rt(2);
  for (TimePoint deadline : {kNoDeadline, Clock::now() + 1h}) {
    auto u = RunSync(rt, Dial("udp", "127.0.0.1:9", {}));
    ASSERT_TRUE(u);
    auto c = *u;
    c->SetReadDeadline(deadline);
    std::array<uint8_t, 64> buf{};
    auto blocked = std::async(std::launch::async, [&] { return RunSync(rt, c->Read(buf)); });
    EXPECT_EQ(blocked.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    c->Close();
    ASSERT_EQ(blocked.wait_for(std::chrono::seconds(5)), std::future_status::ready)
        << "deadline set: " << (deadline != kNoDeadline);
    auto r = blocked.get();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(Errc::kClosed));
  }
}

// An operation run under a token ends when the token is cancelled, and also
// when its caller is cancelled (the losing side of an awaitable operator),
// whether it started before or after; one that completes keeps its result.
TEST(Cancel, AnOperationUnderATokenEndsWithTheTokenOrItsCaller) {
  using namespace asio::experimental::awaitable_operators;
  Runtime rt(2);
  asio::ip::tcp::acceptor acc(rt.Context(), {asio::ip::make_address("127.0.0.1"), 0});
  auto accept = [&](const CancelToken& tok) -> Task<std::optional<std::tuple<std::error_code, asio::ip::tcp::socket>>> {
    co_return co_await UntilCancelledOp<void(std::error_code, asio::ip::tcp::socket)>(
        tok, [&acc](auto h) { acc.async_accept(std::move(h)); });
  };
  // The token, cancelled while the accept waits, and before it starts.
  for (bool before : {false, true}) {
    CancelSource cs;
    if (before) cs.Cancel();
    auto waiting = std::async(std::launch::async, [&] { return RunSync(rt, accept(cs.Token())); });
    if (!before) EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout);
    cs.Cancel();
    ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready) << "before: " << before;
    EXPECT_FALSE(waiting.get().has_value());
  }
  // The caller: a timer wins the race, the accept under a live token (or
  // none) must end too, or the race never completes.
  for (bool with_token : {true, false}) {
    CancelSource cs;
    const CancelToken tok = with_token ? cs.Token() : CancelToken{};
    auto raced = std::async(std::launch::async, [&] {
      return RunSync(rt, [&]() -> Task<std::size_t> {
        asio::steady_timer t(co_await asio::this_coro::executor, 30ms);
        auto r = co_await (accept(tok) || t.async_wait(use_nothrow));
        co_return r.index();
      }());
    });
    ASSERT_EQ(raced.wait_for(5s), std::future_status::ready) << "with token: " << with_token;
    EXPECT_EQ(raced.get(), 1u);
  }
  // Completed: the accepted socket comes back, and a cancellation after it changes nothing.
  CancelSource cs;
  auto accepting = std::async(std::launch::async, [&] { return RunSync(rt, accept(cs.Token())); });
  asio::ip::tcp::socket client(rt.Context());
  client.connect(acc.local_endpoint());
  ASSERT_EQ(accepting.wait_for(5s), std::future_status::ready);
  cs.Cancel();
  auto got = accepting.get();
  ASSERT_TRUE(got.has_value());
  EXPECT_FALSE(std::get<0>(*got));
  EXPECT_TRUE(std::get<1>(*got).is_open());
}

// Operations under a token that complete at once on another of the runtime's
// threads, while the thread that started them is still inside the initiation:
// the coroutine may resume there, run to its end and free its frame first.
// Coroutines run on the bare executor of a 4-thread runtime (nothing holds
// their resumption back) and on strands, as tasks do; a third of the rounds
// cancel the token from yet another thread while operations start and end.
class CancelUnderThreads : public ::testing::TestWithParam<bool> {};

TEST_P(CancelUnderThreads, OperationsCompletingAtOnceElsewhereEndCleanly) {
  const bool on_strands = GetParam();
  constexpr int kThreads = 4, kCoroutines = 16, kOps = 48;
  Runtime rt(kThreads);
  for (int round = 0; round < 6; ++round) {
    const bool cancel = round % 3 == 2;
    CancelSource cs;
    const CancelToken tok = cs.Token();
    std::atomic<int> completed{0}, cut{0}, left{kCoroutines};
    std::promise<void> all_done;
    for (int k = 0; k < kCoroutines; ++k) {
      Executor ex = on_strands ? Executor(asio::make_strand(rt.Exec())) : rt.Exec();
      asio::co_spawn(
          ex,
          [&]() -> Task<void> {
            for (int i = 0; i < kOps; ++i) {
              auto r = co_await UntilCancelledOp<void(std::error_code)>(tok, [&rt](auto h) {
                // Completes on whichever runtime thread takes it first.
                asio::post(rt.Exec(), asio::experimental::append(std::move(h), std::error_code{}));
              });
              if (r && !std::get<0>(*r)) ++completed;
              else ++cut;
            }
          },
          [&](std::exception_ptr e) {
            EXPECT_FALSE(e);
            if (--left == 0) all_done.set_value();
          });
    }
    if (cancel) cs.Cancel();
    auto f = all_done.get_future();
    ASSERT_EQ(f.wait_for(30s), std::future_status::ready) << "round " << round;
    // Each operation ends once: with its completion, or cut by the token.
    EXPECT_EQ(completed + cut, kCoroutines * kOps) << "round " << round;
    if (!cancel) EXPECT_EQ(cut, 0) << "round " << round;
  }
}

INSTANTIATE_TEST_SUITE_P(BareAndStrands, CancelUnderThreads, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Strands" : "Bare"; });

// A pool held by a static made before any pool is torn down after the
// pools' own statics would be (statics end in the reverse order of their
// making): at exit it must still leave the list of pools cleanly. Run in a
// fresh process, where this is the first pool.
TEST(BufferPoolDeathTest, APoolMayOutliveEveryOtherStatic) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        static std::unique_ptr<BufferPool> late;
        late = std::make_unique<BufferPool>(64);
        auto b = late->Get();
        late->Put(std::move(b));
        ReleaseUnusedBuffers();
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

// A pool gives back only what a whole period did not need: the burst's
// leftovers go within two periods, a steady working set stays, and what is
// handed out is never touched.
TEST(BufferPool, ReleaseUnusedFreesWhatAPeriodDidNotNeed) {
  BufferPool pool(1000, 64);
  auto burst = [&](std::size_t n) {
    std::vector<BufferPool::Buffer> held;
    for (std::size_t i = 0; i < n; ++i) held.push_back(pool.Get());
    for (auto& b : held) pool.Put(std::move(b));
  };
  burst(10);
  ASSERT_EQ(pool.Idle(), 10u);
  // The burst took them all during this period: nothing goes yet.
  EXPECT_EQ(pool.ReleaseUnused(), 0u);
  EXPECT_EQ(pool.Idle(), 10u);
  // A period with a working set of 4: the other 6 were never needed.
  for (int i = 0; i < 5; ++i) burst(4);
  EXPECT_EQ(pool.ReleaseUnused(), 6u * 1000);
  EXPECT_EQ(pool.Idle(), 4u);
  // The same load again keeps its 4.
  burst(4);
  EXPECT_EQ(pool.ReleaseUnused(), 0u);
  EXPECT_EQ(pool.Idle(), 4u);
  // Traffic stopped: the rest goes at the next call, and an empty pool stays empty.
  EXPECT_EQ(pool.ReleaseUnused(), 4u * 1000);
  EXPECT_EQ(pool.Idle(), 0u);
  EXPECT_EQ(pool.ReleaseUnused(), 0u);
  // Buffers out at a release are neither counted nor lost; they come back pooled.
  auto out = pool.Get();
  burst(3);
  pool.ReleaseUnused();
  pool.ReleaseUnused();
  EXPECT_EQ(pool.Idle(), 0u);
  EXPECT_EQ(pool.InUse(), 1u);
  pool.Put(std::move(out));
  EXPECT_EQ(pool.InUse(), 0u);
  EXPECT_EQ(pool.Idle(), 1u);
  // The buffers kept are the last given back (the warmest).
  auto a = pool.Get(), b = pool.Get();
  uint8_t* second = b->data();
  pool.Put(std::move(a));
  pool.Put(std::move(b));
  pool.ReleaseUnused();
  auto c = pool.Get();
  pool.ReleaseUnused();
  EXPECT_EQ(pool.Idle(), 0u);
  EXPECT_EQ(c->data(), second);
  pool.Put(std::move(c));
}

TEST(BufferPool, ReleaseUnusedBuffersSweepsEveryLivePool) {
  auto fill = [](BufferPool& p, std::size_t n) {
    std::vector<BufferPool::Buffer> held;
    for (std::size_t i = 0; i < n; ++i) held.push_back(p.Get());
    for (auto& b : held) p.Put(std::move(b));
  };
  BufferPool small(100), large(5000);
  {
    // A pool gone before the sweep is not visited (it would be freed memory).
    BufferPool gone(300);
    fill(gone, 2);
  }
  fill(small, 3);
  fill(large, 2);
  ReleaseUnusedBuffers();
  EXPECT_EQ(small.Idle(), 3u);
  EXPECT_EQ(large.Idle(), 2u);
  EXPECT_GE(ReleaseUnusedBuffers(), 3u * 100 + 2u * 5000);
  EXPECT_EQ(small.Idle(), 0u);
  EXPECT_EQ(large.Idle(), 0u);
}
