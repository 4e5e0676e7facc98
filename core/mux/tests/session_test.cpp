#include "mux/session.h"

#include <gtest/gtest.h>

#include "aesconn/aesconn.h"
#include "mux/notifier.h"
#include "mux/tests/test_support.h"
#include "util/bytes.h"
#include "util/event.h"

namespace zv::mux {
// Reaches into a session where a test must set up a state that takes too long
// to reach through the API (four billion opened streams).
struct SessionTestAccess {
  static void SetNextId(Session& s, uint32_t id) {
    std::lock_guard lk(s.mu_);
    s.next_id_ = id;
  }
};
}  // namespace zv::mux

using namespace zv;
using namespace zv::mux;
using namespace zv::mux::testing;

namespace {

Task<Result<std::string>> ReadN(std::shared_ptr<Stream> s, std::size_t n) {
  std::string out(n, '\0');
  auto r = co_await ReadFull(*s, std::span<uint8_t>(reinterpret_cast<uint8_t*>(out.data()), n));
  if (!r) co_return Err(r.error());
  co_return out;
}

Task<Result<std::size_t>> WriteStr(std::shared_ptr<Stream> s, std::string data) {
  co_return co_await s->Write(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
}

Task<Result<std::size_t>> ReadSome(std::shared_ptr<Stream> s, std::size_t cap) {
  std::vector<uint8_t> buf(cap);
  co_return co_await s->Read(buf);
}

Task<Result<std::shared_ptr<Stream>>> Accept(std::shared_ptr<Session> s) {
  co_return co_await s->AcceptStream();
}

Task<bool> WaitClosed(std::shared_ptr<Session> s) {
  co_await s->Wait();
  co_return true;
}

Task<Result<std::size_t>> WriteBytes(ConnPtr c, std::vector<uint8_t> data) {
  co_return co_await c->Write(data);
}

Task<Result<std::size_t>> WriteVec(std::shared_ptr<Stream> s, std::vector<uint8_t> data) {
  co_return co_await s->Write(data);
}

// Reads a raw connection until it fails; returns everything read.
Task<std::vector<uint8_t>> Drain(ConnPtr c) {
  std::vector<uint8_t> all, buf(65536);
  for (;;) {
    auto n = co_await c->Read(buf);
    if (!n) co_return all;
    all.insert(all.end(), buf.begin(), buf.begin() + *n);
  }
}

// Gets a future's value, failing the test instead of hanging.
template <typename T>
T Within(std::future<T> f, std::chrono::seconds limit = 20s) {
  if (f.wait_for(limit) != std::future_status::ready) {
    ADD_FAILURE() << "task did not finish in time";
    std::abort();
  }
  return f.get();
}

std::vector<uint8_t> RawFrame(uint8_t version, uint8_t cmd, uint32_t sid,
                              std::span<const uint8_t> payload = {}) {
  std::vector<uint8_t> f(kHeaderSize + payload.size());
  f[0] = version;
  f[1] = cmd;
  f[2] = uint8_t(payload.size());
  f[3] = uint8_t(payload.size() >> 8);
  for (int i = 0; i < 4; ++i) f[4 + i] = uint8_t(sid >> (8 * i));
  std::copy(payload.begin(), payload.end(), f.begin() + kHeaderSize);
  return f;
}

// Every recorded Write must be exactly one frame; returns them decoded.
struct Recorded {
  Header h;
  std::vector<uint8_t> payload;
};
std::vector<Recorded> DecodeWrites(const std::vector<std::vector<uint8_t>>& writes) {
  std::vector<Recorded> out;
  for (auto& w : writes) {
    auto f = DecodeFrame(w);
    EXPECT_TRUE(f && f->has_value()) << "a Write that is not one whole frame";
    if (!f || !f->has_value()) continue;
    EXPECT_EQ((*f)->size(), w.size()) << "a Write carrying more than one frame";
    out.push_back({(*f)->header, std::vector<uint8_t>((*f)->payload.begin(), (*f)->payload.end())});
  }
  return out;
}

Task<bool> WriteAll(std::shared_ptr<Stream> s, const std::vector<uint8_t>& data, uint32_t seed) {
  std::size_t off = 0;
  uint32_t x = seed;
  while (off < data.size()) {
    x = x * 1664525u + 1013904223u;
    std::size_t n = std::min<std::size_t>(data.size() - off, 1 + (x >> 8) % 150000);
    auto r = co_await s->Write(std::span<const uint8_t>(data).subspan(off, n));
    if (!r || *r != n) co_return false;
    off += n;
  }
  co_return true;
}

Task<bool> ReadAllEqual(std::shared_ptr<Stream> s, const std::vector<uint8_t>& want) {
  std::vector<uint8_t> buf(64 * 1024);
  std::size_t off = 0;
  while (off < want.size()) {
    auto n = co_await s->Read(buf);
    if (!n || off + *n > want.size()) co_return false;
    if (!std::equal(buf.begin(), buf.begin() + *n, want.begin() + off)) co_return false;
    off += *n;
  }
  co_return true;
}

// Sends `out` and checks that exactly `in` comes back, both at once, then closes.
Task<bool> Exchange(std::shared_ptr<Stream> s, uint32_t out_seed, uint32_t in_seed, std::size_t n) {
  using namespace asio::experimental::awaitable_operators;
  auto out = Pattern(out_seed, n);
  auto in = Pattern(in_seed, n);
  auto [w, r] = co_await (WriteAll(s, out, out_seed) && ReadAllEqual(s, in));
  s->Close();
  co_return w&& r;
}

// Every case runs on a runtime of 2 threads and of 4: users' machines have
// more cores than CI's, and the session's tasks then truly run side by side.
class MuxTest : public ::testing::TestWithParam<int> {
 protected:
  void TearDown() override {
    if (client_) client_->Close();
    if (server_) server_->Close();
  }
  Executor Ex() { return rt_.Exec(); }

  // A client and a server session over loopback TCP; the raw connections are
  // wrapped so a test can look at what went over them.
  void MakePair(Config ccfg = {}, Config scfg = {}, bool keep_bytes = false) {
    auto [a, b] = TcpPair(rt_.Context());
    crec_ = std::make_shared<RecordingConn>(a, keep_bytes);
    srec_ = std::make_shared<RecordingConn>(b, keep_bytes);
    auto c = Session::Client(crec_, ccfg, Ex());
    auto s = Session::Server(srec_, scfg, Ex());
    ASSERT_TRUE(c && s);
    client_ = *c;
    server_ = *s;
  }

  Runtime rt_{GetParam()};
  std::shared_ptr<RecordingConn> crec_, srec_;
  std::shared_ptr<Session> client_, server_;
};

TEST_P(MuxTest, OpenAcceptAndEchoBothWays) {
  MakePair();
  auto st = client_->OpenStream();
  ASSERT_TRUE(st);
  EXPECT_EQ((*st)->Id(), 3u);
  auto acc = RunSync(Ex(), Accept(server_));
  ASSERT_TRUE(acc);
  EXPECT_EQ((*acc)->Id(), 3u);

  ASSERT_TRUE(RunSync(Ex(), WriteStr(*st, "ping")));
  auto got = RunSync(Ex(), ReadN(*acc, 4));
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "ping");
  ASSERT_TRUE(RunSync(Ex(), WriteStr(*acc, "pong!")));
  got = RunSync(Ex(), ReadN(*st, 5));
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "pong!");

  EXPECT_EQ(client_->NumStreams(), 1u);
  EXPECT_EQ(server_->NumStreams(), 1u);
  EXPECT_EQ((*st)->LocalAddr(), crec_->LocalAddr());
  EXPECT_EQ((*acc)->RemoteAddr(), srec_->RemoteAddr());
  (*st)->Close();
  EXPECT_EQ(client_->NumStreams(), 0u);
}

TEST_P(MuxTest, AReadNeverCrossesADataFrame) {
  // Datagrams carried on a stream (one write each) come out one per read.
  MakePair();
  auto st = client_->OpenStream();
  ASSERT_TRUE(st);
  auto acc = RunSync(Ex(), Accept(server_));
  ASSERT_TRUE(acc);
  for (const char* d : {"first", "second-datagram", "3"}) ASSERT_TRUE(RunSync(Ex(), WriteStr(*st, d)));
  // Let all three frames arrive before the first read.
  for (int i = 0; i < 200 && (*acc)->Buffered() < 21; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ((*acc)->Buffered(), 21u);
  std::vector<uint8_t> buf(4096);
  std::vector<std::string> got;
  for (int i = 0; i < 3; ++i) {
    auto n = RunSync(Ex(), (*acc)->Read(buf));
    ASSERT_TRUE(n);
    got.emplace_back(buf.begin(), buf.begin() + *n);
  }
  EXPECT_EQ(got, (std::vector<std::string>{"first", "second-datagram", "3"}));
  // A reader with a small buffer still gets the rest of a frame before the next one.
  ASSERT_TRUE(RunSync(Ex(), WriteStr(*st, "abcdef")));
  ASSERT_TRUE(RunSync(Ex(), WriteStr(*st, "XY")));
  for (int i = 0; i < 200 && (*acc)->Buffered() < 8; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::vector<uint8_t> small(4);
  std::vector<std::size_t> sizes;
  for (int i = 0; i < 3; ++i) sizes.push_back(*RunSync(Ex(), (*acc)->Read(small)));
  EXPECT_EQ(sizes, (std::vector<std::size_t>{4, 2, 2}));
}

TEST_P(MuxTest, StreamIdsAndIdSpace) {
  MakePair();
  for (uint32_t want : {3u, 5u, 7u}) {
    auto st = client_->OpenStream();
    ASSERT_TRUE(st);
    EXPECT_EQ((*st)->Id(), want);
    auto acc = RunSync(Ex(), Accept(server_));
    ASSERT_TRUE(acc);
    EXPECT_EQ((*acc)->Id(), want);
  }
  // The server side opens even ids, and the client accepts them.
  auto sst = server_->OpenStream();
  ASSERT_TRUE(sst);
  EXPECT_EQ((*sst)->Id(), 2u);
  auto cacc = RunSync(Ex(), Accept(client_));
  ASSERT_TRUE(cacc);
  EXPECT_EQ((*cacc)->Id(), 2u);

  SessionTestAccess::SetNextId(*client_, 0xFFFFFFFB);
  auto last = client_->OpenStream();
  ASSERT_TRUE(last);
  EXPECT_EQ((*last)->Id(), 0xFFFFFFFDu);
  last = client_->OpenStream();
  ASSERT_TRUE(last);
  EXPECT_EQ((*last)->Id(), 0xFFFFFFFFu);
  for (int i = 0; i < 2; ++i) {
    auto none = client_->OpenStream();
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().msg, kIdSpaceExhausted);
  }
}

TEST_P(MuxTest, EveryFrameIsOneWriteCall) {
  MakePair({}, {}, /*keep_bytes=*/true);
  auto st = client_->OpenStream();
  ASSERT_TRUE(st);
  auto acc = RunSync(Ex(), Accept(server_));
  ASSERT_TRUE(acc);
  auto data = Pattern(1, 200001);
  auto w = RunSync(Ex(), WriteVec(*st, data));
  ASSERT_TRUE(w);
  EXPECT_EQ(*w, data.size());
  (*st)->Close();
  (*st)->Close();  // idempotent: one FIN only
  auto got = RunSync(Ex(), ReadN(*acc, data.size()));
  ASSERT_TRUE(got);
  EXPECT_TRUE(std::equal(data.begin(), data.end(), reinterpret_cast<const uint8_t*>(got->data())));
  auto eof = RunSync(Ex(), ReadSome(*acc, 10));
  ASSERT_FALSE(eof);
  EXPECT_TRUE(eof.error().is(Errc::kEof));

  auto frames = DecodeWrites(crec_->Writes());
  EXPECT_EQ(frames.size(), crec_->WriteCalls());
  ASSERT_GE(frames.size(), 5u);
  EXPECT_EQ(frames.front().h, (Header{2, Cmd::kSyn, 0, 3}));
  std::vector<uint8_t> sent;
  int fins = 0;
  for (auto& f : frames) {
    EXPECT_EQ(f.h.version, 2);
    if (f.h.cmd == Cmd::kPsh) {
      EXPECT_EQ(f.h.stream_id, 3u);
      EXPECT_LE(f.payload.size(), 65535u);
      EXPECT_EQ(fins, 0) << "data after FIN";
      sent.insert(sent.end(), f.payload.begin(), f.payload.end());
    }
    if (f.h.cmd == Cmd::kFin) {
      EXPECT_EQ(f.h.stream_id, 3u);
      EXPECT_TRUE(f.payload.empty());
      ++fins;
    }
  }
  EXPECT_EQ(sent, data);
  EXPECT_EQ(fins, 1);
  // The server's frames (window updates) follow the same rule.
  ASSERT_TRUE(WaitUntil([&] { return srec_->WriteCalls() >= 1; }));
  auto sframes = DecodeWrites(srec_->Writes());
  EXPECT_EQ(sframes.size(), srec_->WriteCalls());
}

TEST_P(MuxTest, WindowBlocksWriterUntilUpdateAndUpdatesFollowReads) {
  MakePair({}, {}, /*keep_bytes=*/true);
  auto st = client_->OpenStream();
  ASSERT_TRUE(st);
  auto acc = RunSync(Ex(), Accept(server_));
  ASSERT_TRUE(acc);

  // Before any update the writer may have 262144 bytes in flight, no more.
  auto first = Pattern(7, 1 << 20);
  (*st)->SetWriteDeadline(Clock::now() + 700ms);
  auto w = RunSync(Ex(), WriteVec(*st, first));
  ASSERT_FALSE(w);
  EXPECT_TRUE(w.error().is(Errc::kTimeout));
  ASSERT_TRUE(WaitUntil([&] { return (*acc)->Buffered() >= 262144; }));
  EXPECT_EQ((*acc)->Buffered(), 262144u);
  for (auto& f : DecodeWrites(srec_->Writes()))
    EXPECT_NE(f.h.cmd, Cmd::kUpd) << "update before any read";

  // Reading releases the writer; updates go out on the first read and then
  // each time 1 MiB more has been read.
  (*st)->SetWriteDeadline(kNoDeadline);
  auto second = Pattern(8, 3 << 20);
  auto writer = Start(Ex(), WriteVec(*st, second));
  std::vector<uint8_t> want(first.begin(), first.begin() + 262144);
  want.insert(want.end(), second.begin(), second.end());
  struct Reads {
    std::vector<std::size_t> sizes;
    std::vector<uint8_t> data;
  };
  auto reads = Within(Start(Ex(), [](std::shared_ptr<Stream> s, std::size_t total) -> Task<Reads> {
    Reads r;
    std::vector<uint8_t> buf(1000);
    while (r.data.size() < total) {
      auto n = co_await s->Read(buf);
      if (!n) break;
      r.sizes.push_back(*n);
      r.data.insert(r.data.end(), buf.begin(), buf.begin() + *n);
    }
    co_return r;
  }(*acc, want.size())));
  ASSERT_TRUE(Within(std::move(writer)));
  ASSERT_EQ(reads.data, want);

  std::vector<uint32_t> want_upd;
  uint64_t consumed = 0, since = 0;
  for (std::size_t i = 0; i < reads.sizes.size(); ++i) {
    consumed += reads.sizes[i];
    since += reads.sizes[i];
    if (i == 0 || since >= 1048576) {
      want_upd.push_back(uint32_t(consumed));
      since = 0;
    }
  }
  ASSERT_GE(want_upd.size(), 4u);
  auto upd_count = [&] {
    std::size_t n = 0;
    for (auto& f : DecodeWrites(srec_->Writes())) n += f.h.cmd == Cmd::kUpd;
    return n;
  };
  ASSERT_TRUE(WaitUntil([&] { return upd_count() >= want_upd.size(); }));
  std::vector<uint32_t> got_upd;
  for (auto& f : DecodeWrites(srec_->Writes())) {
    if (f.h.cmd != Cmd::kUpd) continue;
    EXPECT_EQ(f.h.stream_id, 3u);
    auto u = ParseUpdate(f.payload);
    ASSERT_TRUE(u);
    EXPECT_EQ(u->window, 2097152u);
    got_upd.push_back(u->consumed);
  }
  EXPECT_EQ(got_upd, want_upd);
}

TEST_P(MuxTest, ManyStreamsBothWaysByteForByte) {
  MakePair();
  constexpr int kStreams = 4;
  constexpr std::size_t kSize = 4 << 20;
  std::vector<std::future<bool>> done;
  std::vector<std::shared_ptr<Stream>> opened;
  for (int i = 0; i < kStreams; ++i) {
    auto st = client_->OpenStream();
    ASSERT_TRUE(st);
    opened.push_back(*st);
  }
  for (int i = 0; i < kStreams; ++i) {
    auto acc = RunSync(Ex(), Accept(server_));
    ASSERT_TRUE(acc);
    uint32_t k = (*acc)->Id();
    done.push_back(Start(Ex(), Exchange(*acc, 1000 + k, 2000 + k, kSize)));
  }
  for (auto& st : opened)
    done.push_back(Start(Ex(), Exchange(st, 2000 + st->Id(), 1000 + st->Id(), kSize)));
  for (auto& d : done) EXPECT_TRUE(Within(std::move(d), 60s));
  EXPECT_TRUE(WaitUntil([&] { return client_->NumStreams() == 0 && server_->NumStreams() == 0; }));
  EXPECT_EQ(client_->ReceiveBudget(), 4194304);
}

TEST_P(MuxTest, FinLeavesBufferedDataReadableThenEof) {
  MakePair();
  auto st = client_->OpenStream();
  ASSERT_TRUE(st);
  auto acc = RunSync(Ex(), Accept(server_));
  ASSERT_TRUE(acc);
  ASSERT_TRUE(RunSync(Ex(), WriteStr(*st, "last words")));
  (*st)->Close();
  // Wait for the FIN to have been handled, with the data still unread.
  ASSERT_TRUE(WaitUntil([&] { return (*acc)->PeerClosed(); }));
  EXPECT_EQ((*acc)->Buffered(), 10u);
  auto got = RunSync(Ex(), ReadN(*acc, 10));
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "last words");
  for (int i = 0; i < 2; ++i) {
    auto r = RunSync(Ex(), ReadSome(*acc, 100));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(Errc::kEof));
  }
  // Reading and writing on our own closed stream fail at once.
  auto r = RunSync(Ex(), ReadSome(*st, 100));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(Errc::kClosed));
  auto w = RunSync(Ex(), WriteStr(*st, "x"));
  ASSERT_FALSE(w);
  EXPECT_TRUE(w.error().is(Errc::kClosed));
}

TEST_P(MuxTest, WriterWaitingForWindowFailsWithEofOnPeerFin) {
  MakePair();
  auto st = client_->OpenStream();
  ASSERT_TRUE(st);
  auto acc = RunSync(Ex(), Accept(server_));
  ASSERT_TRUE(acc);
  auto writer = Start(Ex(), WriteVec(*st, Pattern(3, 400000)));
  ASSERT_TRUE(WaitUntil([&] { return (*acc)->Buffered() == 262144; }));
  (*acc)->Close();
  auto w = Within(std::move(writer));
  ASSERT_FALSE(w);
  EXPECT_TRUE(w.error().is(Errc::kEof));
  // The closed stream's unread bytes went back to the session's budget.
  EXPECT_TRUE(WaitUntil([&] { return server_->ReceiveBudget() == 4194304; }));
}

TEST_P(MuxTest, ConcurrentWritesOnOneStreamStayWhole) {
  MakePair();
  auto st = client_->OpenStream();
  ASSERT_TRUE(st);
  auto acc = RunSync(Ex(), Accept(server_));
  ASSERT_TRUE(acc);
  constexpr std::size_t kEach = 300000;
  auto a = Start(Ex(), WriteVec(*st, std::vector<uint8_t>(kEach, 'a')));
  auto b = Start(Ex(), WriteVec(*st, std::vector<uint8_t>(kEach, 'b')));
  auto got = RunSync(Ex(), ReadN(*acc, 2 * kEach));
  ASSERT_TRUE(Within(std::move(a)));
  ASSERT_TRUE(Within(std::move(b)));
  ASSERT_TRUE(got);
  std::string one(kEach, 'a'), two(kEach, 'b');
  EXPECT_TRUE(*got == one + two || *got == two + one);
}

TEST_P(MuxTest, DeadlinesAndCancellation) {
  MakePair();
  auto st = client_->OpenStream();
  ASSERT_TRUE(st);
  auto acc = RunSync(Ex(), Accept(server_));
  ASSERT_TRUE(acc);
  (*acc)->SetReadDeadline(Clock::now() + 50ms);
  auto r = RunSync(Ex(), ReadSome(*acc, 10));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(Errc::kTimeout));
  (*acc)->SetReadDeadline(kNoDeadline);

  // A read abandoned through cancellation leaves the stream usable.
  CancelSource cs;
  auto pending = Start(Ex(), [](std::shared_ptr<Stream> s, CancelToken tok) -> Task<bool> {
    std::vector<uint8_t> buf(10);
    auto res = co_await UntilCancelled(tok, s->Read(buf));
    co_return !res.has_value();
  }(*acc, cs.Token()));
  std::this_thread::sleep_for(20ms);
  cs.Cancel();
  EXPECT_TRUE(Within(std::move(pending)));
  ASSERT_TRUE(RunSync(Ex(), WriteStr(*st, "still here")));
  auto got = RunSync(Ex(), ReadN(*acc, 10));
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "still here");
}

// Waiting for data without a buffer: the wait ends at the read deadline like a
// read, ends when data comes without taking any of it, and ends for the
// peer's FIN and for our own Close.
Task<Result<void>> WaitReadable(std::shared_ptr<Stream> s) { co_return co_await s->WaitReadable(); }

TEST_P(MuxTest, WaitReadableWaitsForDataWithoutTakingIt) {
  MakePair();
  auto st = client_->OpenStream();
  ASSERT_TRUE(st);
  auto acc = RunSync(Ex(), Accept(server_));
  ASSERT_TRUE(acc);
  EXPECT_FALSE((*acc)->ReadReady());
  (*acc)->SetReadDeadline(Clock::now() + 50ms);
  auto r = RunSync(Ex(), WaitReadable(*acc));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(Errc::kTimeout));
  (*acc)->SetReadDeadline(kNoDeadline);

  auto waiting = Start(Ex(), WaitReadable(*acc));
  EXPECT_EQ(waiting.wait_for(100ms), std::future_status::timeout) << "ended with nothing to read";
  ASSERT_TRUE(RunSync(Ex(), WriteStr(*st, "data")));
  ASSERT_TRUE(Within(std::move(waiting)));
  EXPECT_TRUE((*acc)->ReadReady());
  EXPECT_EQ((*acc)->Buffered(), 4u);
  // Ready stays ready until the data is read; then the wait waits again.
  ASSERT_TRUE(RunSync(Ex(), WaitReadable(*acc)));
  auto got = RunSync(Ex(), ReadN(*acc, 4));
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "data");
  EXPECT_FALSE((*acc)->ReadReady());

  waiting = Start(Ex(), WaitReadable(*acc));
  EXPECT_EQ(waiting.wait_for(100ms), std::future_status::timeout) << "ended on a wake-up already used";
  (*st)->Close();  // the FIN makes a read complete (with the end)
  ASSERT_TRUE(Within(std::move(waiting)));
  EXPECT_TRUE((*acc)->ReadReady());
  auto end = RunSync(Ex(), ReadSome(*acc, 10));
  ASSERT_FALSE(end);
  EXPECT_TRUE(end.error().is(Errc::kEof));

  // Our own Close ends a wait on a stream that got nothing.
  auto other = client_->OpenStream();
  ASSERT_TRUE(other);
  auto acc2 = RunSync(Ex(), Accept(server_));
  ASSERT_TRUE(acc2);
  waiting = Start(Ex(), WaitReadable(*acc2));
  EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout);
  (*acc2)->Close();
  ASSERT_TRUE(Within(std::move(waiting)));
}

// A timed wait on the notifier ends false at its deadline, never before, and
// takes no wake-up with it: a Notify after it goes to the next waiter or is
// kept for the next wait; a Notify before the deadline ends it with true.
Task<bool> TimedWait(zv::mux::detail::Notifier& n, TimePoint deadline) { co_return co_await n.WaitUntil(deadline); }
Task<bool> PlainWait(zv::mux::detail::Notifier& n) { co_return co_await n.Wait(); }

TEST(MuxNotifier, TimedWaitEndsAtItsDeadlineAndLosesNoWakeUp) {
  Runtime rt{2};
  zv::mux::detail::Notifier n(rt.Exec());
  const auto deadline = Clock::now() + 150ms;
  auto timed = Start(rt.Exec(), TimedWait(n, deadline));
  auto plain = Start(rt.Exec(), PlainWait(n));
  EXPECT_FALSE(Within(std::move(timed)));
  EXPECT_GE(Clock::now(), deadline) << "the wait ended before its deadline";
  EXPECT_EQ(plain.wait_for(50ms), std::future_status::timeout);
  n.Notify();  // the waiter still waiting gets it
  EXPECT_TRUE(Within(std::move(plain)));

  auto again = Start(rt.Exec(), TimedWait(n, Clock::now() + 150ms));
  EXPECT_FALSE(Within(std::move(again)));
  n.Notify();  // nobody waits: kept for the next wait
  EXPECT_TRUE(Within(Start(rt.Exec(), TimedWait(n, Clock::now() + 10s))));

  auto woken = Start(rt.Exec(), TimedWait(n, Clock::now() + 10s));
  EXPECT_EQ(woken.wait_for(50ms), std::future_status::timeout);
  n.Notify();
  EXPECT_TRUE(Within(std::move(woken)));
  auto closed = Start(rt.Exec(), TimedWait(n, Clock::now() + 10s));
  n.Close();
  EXPECT_FALSE(Within(std::move(closed)));
}

TEST_P(MuxTest, CancelledAcceptLosesNoStream) {
  MakePair();
  CancelSource cs;
  auto pending = Start(
      Ex(),
      [](std::shared_ptr<Session> s, CancelToken tok) -> Task<Result<std::shared_ptr<Stream>>> {
        co_return co_await s->AcceptStream(tok);
      }(server_, cs.Token()));
  std::this_thread::sleep_for(20ms);
  cs.Cancel();
  auto r = Within(std::move(pending));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(Errc::kCancelled));
  for (uint32_t want : {3u, 5u}) {
    ASSERT_TRUE(client_->OpenStream());
    auto acc = Within(Start(Ex(), Accept(server_)));
    ASSERT_TRUE(acc);
    EXPECT_EQ((*acc)->Id(), want);
  }
}

TEST_P(MuxTest, CloseFailsEveryStreamAndTheAcceptor) {
  MakePair();
  auto st = client_->OpenStream();
  ASSERT_TRUE(st);
  auto acc = RunSync(Ex(), Accept(server_));
  ASSERT_TRUE(acc);
  auto pending_read = Start(Ex(), ReadSome(*st, 10));
  auto pending_accept = Start(Ex(), Accept(client_));
  auto waiter = Start(Ex(), WaitClosed(client_));
  std::this_thread::sleep_for(20ms);
  client_->Close();
  client_->Close();
  EXPECT_TRUE(client_->IsClosed());
  auto r = Within(std::move(pending_read));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(Errc::kClosed));
  auto a = Within(std::move(pending_accept));
  ASSERT_FALSE(a);
  EXPECT_TRUE(a.error().is(Errc::kClosed));
  EXPECT_TRUE(Within(std::move(waiter)));
  auto w = RunSync(Ex(), WriteStr(*st, "x"));
  ASSERT_FALSE(w);
  EXPECT_TRUE(w.error().is(Errc::kClosed));
  EXPECT_FALSE(client_->OpenStream());
  EXPECT_EQ(client_->NumStreams(), 0u);
  // The peer sees its connection end: its streams and acceptor fail with it.
  auto pr = RunSync(Ex(), ReadSome(*acc, 10));
  ASSERT_FALSE(pr);
  EXPECT_TRUE(pr.error().is(Errc::kEof));
  auto pa = RunSync(Ex(), Accept(server_));
  ASSERT_FALSE(pa);
  EXPECT_TRUE(pa.error().is(Errc::kEof));
  EXPECT_FALSE(server_->IsClosed());  // its owner decides
}

// An owner that lets go without Close must not leave the session alive: its
// tasks, its streams and the waits parked in it all hold it, so before the
// owner's handle closed it, such a session (and its connection) lived on for
// as long as the peer kept talking, and past the runtime's end as a leak.
TEST_P(MuxTest, ASessionItsOwnersLetGoClosesAndIsFreed) {
  MakePair();
  auto st = client_->OpenStream();
  ASSERT_TRUE(st);
  auto acc = RunSync(Ex(), Accept(server_));
  ASSERT_TRUE(acc);
  auto pending_read = Start(Ex(), ReadSome(*st, 10));
  std::weak_ptr<Session> inner = (*st)->GetSession();
  std::this_thread::sleep_for(20ms);
  client_.reset();
  auto r = Within(std::move(pending_read));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(Errc::kClosed));
  // The peer sees the connection end.
  auto pr = RunSync(Ex(), ReadSome(*acc, 10));
  ASSERT_FALSE(pr);
  EXPECT_TRUE(pr.error().is(Errc::kEof));
  (*st).reset();
  EXPECT_TRUE(WaitUntil([&] { return inner.expired(); }, 10s)) << "the session outlived its owners and streams";
}

// ---- against a raw peer that speaks bytes, not sessions ----

class MuxRawPeerTest : public MuxTest {
 protected:
  // Our session on one end (client or server), the raw TCP connection on the other.
  void MakeRaw(bool client_side, Config cfg = {}) {
    auto [a, b] = TcpPair(rt_.Context());
    raw_ = b;
    auto rec = std::make_shared<RecordingConn>(a, false);
    auto s = client_side ? Session::Client(rec, cfg, Ex()) : Session::Server(rec, cfg, Ex());
    ASSERT_TRUE(s);
    (client_side ? client_ : server_) = *s;
    (client_side ? crec_ : srec_) = rec;
  }
  void TearDown() override {
    MuxTest::TearDown();
    if (raw_) raw_->Close();
  }
  ConnPtr raw_;
};

TEST_P(MuxRawPeerTest, SilentPeerSessionClosesAfterKeepAliveTimeoutDespiteNops) {
  Config cfg;
  cfg.keep_alive_interval = 40ms;
  cfg.keep_alive_timeout = 300ms;
  MakeRaw(/*client_side=*/true, cfg);
  auto drained = Start(Ex(), Drain(raw_));
  EXPECT_TRUE(Within(Start(Ex(), WaitClosed(client_))));
  EXPECT_TRUE(client_->IsClosed());
  auto bytes = Within(std::move(drained));  // the connection was closed: EOF
  ASSERT_GE(bytes.size(), 2 * kHeaderSize);
  ASSERT_EQ(bytes.size() % kHeaderSize, 0u);
  for (std::size_t i = 0; i < bytes.size(); i += kHeaderSize) {
    std::vector<uint8_t> f(bytes.begin() + i, bytes.begin() + i + kHeaderSize);
    EXPECT_EQ(f, (std::vector<uint8_t>{2, 3, 0, 0, 0, 0, 0, 0}));
  }
}

// The peer falls silent just after a keep-alive check saw its frames: the
// session closes one time-out after the last frame, not at the check after
// next (almost two time-outs later), and its owner learns it at once.
TEST_P(MuxRawPeerTest, SilenceIsNoticedOneTimeOutAfterTheLastFrame) {
  Config cfg;
  cfg.keep_alive_interval = 100ms;
  cfg.keep_alive_timeout = 1000ms;
  MakeRaw(/*client_side=*/true, cfg);
  auto drained = Start(Ex(), Drain(raw_));
  const auto begin = std::chrono::steady_clock::now();
  auto last = begin;
  while (std::chrono::steady_clock::now() - begin < 1150ms) {
    ASSERT_TRUE(RunSync(Ex(), WriteBytes(raw_, RawFrame(2, 3, 0))));
    last = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_FALSE(client_->FailedToken().Cancelled());
  EXPECT_TRUE(Within(Start(Ex(), WaitClosed(client_))));
  const auto silent = std::chrono::steady_clock::now() - last;
  EXPECT_TRUE(client_->FailedToken().Cancelled());
  EXPECT_GE(silent, 900ms);
  EXPECT_LT(silent, 1600ms) << "closed " << std::chrono::duration_cast<std::chrono::milliseconds>(silent).count()
                            << " ms after the last frame";
  Within(std::move(drained));
}

TEST_P(MuxTest, SessionsThatHearEachOtherStayOpen) {
  Config cfg;
  // A time-out several intervals long: a sanitizer build's slower tasks may
  // miss a few of them without the peer being silent.
  cfg.keep_alive_interval = 20ms;
  cfg.keep_alive_timeout = 600ms;
  MakePair(cfg, cfg);
  std::this_thread::sleep_for(1500ms);
  EXPECT_FALSE(client_->IsClosed());
  EXPECT_FALSE(server_->IsClosed());
  auto st = client_->OpenStream();
  ASSERT_TRUE(st);
  auto acc = RunSync(Ex(), Accept(server_));
  ASSERT_TRUE(acc);
}

TEST_P(MuxRawPeerTest, BadFrameStopsReceivingAndFailsEveryStreamRead) {
  struct Case {
    uint8_t version, cmd;
    const char* err;
  } cases[] = {{1, 2, "invalid protocol version 1"},
               {0xFF, 0, "invalid protocol version 255"},
               {2, 5, "invalid command 5"},
               {2, 0xEE, "invalid command 238"}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.err);
    MakeRaw(/*client_side=*/false);
    std::vector<uint8_t> abc{'a', 'b', 'c'};
    std::vector<uint8_t> bytes;
    for (auto& f : {RawFrame(2, 0, 3), RawFrame(2, 2, 3, abc), RawFrame(2, 0, 5),
                    RawFrame(c.version, c.cmd, 3, abc), RawFrame(2, 0, 7)}) {
      bytes.insert(bytes.end(), f.begin(), f.end());
    }
    EXPECT_FALSE(server_->FailedToken().Cancelled());
    ASSERT_TRUE(RunSync(Ex(), WriteBytes(raw_, bytes)));
    auto s3 = RunSync(Ex(), Accept(server_));
    auto s5 = RunSync(Ex(), Accept(server_));
    ASSERT_TRUE(s3 && s5);
    auto got = RunSync(Ex(), ReadN(*s3, 3));  // data that arrived before stays readable
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, "abc");
    for (auto& s : {*s3, *s5}) {
      for (int i = 0; i < 2; ++i) {
        auto r = RunSync(Ex(), ReadSome(s, 10));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().msg, c.err);
      }
    }
    auto a = RunSync(Ex(), Accept(server_));  // stream 7 came after the bad frame
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error().msg, c.err);
    auto o = server_->OpenStream();
    ASSERT_FALSE(o);
    EXPECT_EQ(o.error().msg, c.err);
    EXPECT_FALSE(server_->IsClosed());
    // Not closed, but its owner is told at once that it carries nothing more.
    EXPECT_TRUE(server_->FailedToken().Cancelled());
    server_->Close();
    raw_->Close();
  }
}

TEST_P(MuxRawPeerTest, StreamsBeyondTheAcceptBacklogAreRefusedWithFin) {
  Config cfg;
  cfg.accept_backlog = 2;
  MakeRaw(/*client_side=*/false, cfg);
  std::vector<uint8_t> syns;
  for (uint32_t id : {3u, 5u, 7u}) {
    auto f = RawFrame(2, 0, id);
    syns.insert(syns.end(), f.begin(), f.end());
  }
  ASSERT_TRUE(RunSync(Ex(), WriteBytes(raw_, syns)));
  std::vector<uint8_t> fin(kHeaderSize);
  ASSERT_TRUE(RunSync(Ex(), [](ConnPtr c, std::vector<uint8_t>* b) -> Task<Result<void>> {
    co_return co_await ReadFull(*c, *b);
  }(raw_, &fin)));
  EXPECT_EQ(fin, RawFrame(2, 1, 7));
  for (uint32_t want : {3u, 5u}) {
    auto acc = RunSync(Ex(), Accept(server_));
    ASSERT_TRUE(acc);
    EXPECT_EQ((*acc)->Id(), want);
  }
  EXPECT_EQ(server_->NumStreams(), 2u);
}

TEST_P(MuxRawPeerTest, UnreadDataUsingTheBudgetStopsReadingWithoutTimingOut) {
  Config cfg;
  cfg.keep_alive_interval = 50ms;
  cfg.keep_alive_timeout = 250ms;
  // The raw peer ignores windows and pushes 6 MiB at one stream.
  constexpr std::size_t kTotal = 6 << 20;
  auto data = Pattern(42, kTotal);
  std::vector<uint8_t> wire = RawFrame(2, 0, 3);
  for (std::size_t off = 0; off < kTotal; off += 65535) {
    auto n = std::min<std::size_t>(65535, kTotal - off);
    auto f = RawFrame(2, 2, 3, std::span<const uint8_t>(data).subspan(off, n));
    wire.insert(wire.end(), f.begin(), f.end());
  }
  MakeRaw(/*client_side=*/false, cfg);  // after the slow set-up: the session's clock is short
  auto sender = Start(Ex(), WriteBytes(raw_, wire));
  auto st = RunSync(Ex(), Accept(server_));
  ASSERT_TRUE(st) << st.error().msg;
  ASSERT_TRUE(WaitUntil([&] { return server_->ReceivePaused(); }));
  const std::size_t read_when_paused = srec_->ReadBytes();
  EXPECT_GE((*st)->Buffered(), 4194304u);
  EXPECT_LE(read_when_paused, 4194304u + 256 * 1024 + kHeaderSize * 80);
  // Several keep-alive periods without a frame: still open, still not reading.
  std::this_thread::sleep_for(1s);
  EXPECT_FALSE(server_->IsClosed());
  EXPECT_TRUE(server_->ReceivePaused());
  EXPECT_EQ(srec_->ReadBytes(), read_when_paused);
  // Reading the stream lets the rest in; everything arrives intact.
  auto got = RunSync(Ex(), ReadN(*st, kTotal));
  ASSERT_TRUE(got);
  EXPECT_TRUE(std::equal(data.begin(), data.end(), reinterpret_cast<const uint8_t*>(got->data())));
  auto sent = Within(std::move(sender));
  ASSERT_TRUE(sent);
}


// Holds the connection's writes until opened, so frames pile up in the
// session's queue meanwhile.
class GateConn final : public Connection {
 public:
  GateConn(ConnPtr inner, const Executor& ex) : inner_(std::move(inner)), ev_(ex) {}
  void Open() {
    open_ = true;
    ev_.Notify();
  }
  Task<Result<std::size_t>> Read(std::span<uint8_t> buf) override { return inner_->Read(buf); }
  Task<Result<std::size_t>> Write(std::span<const uint8_t> data) override {
    while (!open_) co_await ev_.Wait();
    co_return co_await inner_->Write(data);
  }
  void Close() override { inner_->Close(); }
  Addr LocalAddr() const override { return inner_->LocalAddr(); }
  Addr RemoteAddr() const override { return inner_->RemoteAddr(); }
  void SetReadDeadline(TimePoint t) override { inner_->SetReadDeadline(t); }
  void SetWriteDeadline(TimePoint t) override { inner_->SetWriteDeadline(t); }

 private:
  ConnPtr inner_;
  std::atomic<bool> open_{false};
  Event ev_;
};

// Frames that wait together leave in one write of the session's AESConn, each
// frame still in AES frames of its own, and the peer decodes every one: the
// SYNs, the data and the FINs of many streams.
TEST(MuxOverAesConn, WaitingFramesLeaveTogetherAndDecodeTheSame) {
  Runtime rt{2};
  auto [a, b] = TcpPair(rt.Context());
  auto gate = std::make_shared<GateConn>(a, rt.Exec());
  auto rec = std::make_shared<RecordingConn>(gate, /*keep_bytes=*/true);
  // No encryption: the frames can be read off the recorded bytes.
  auto client = Session::Client(std::make_shared<aesconn::AESConn>(rt.Exec(), rec), Config{}, rt.Exec());
  auto server = Session::Server(std::make_shared<aesconn::AESConn>(rt.Exec(), b), Config{}, rt.Exec());
  ASSERT_TRUE(client && server);

  constexpr int kStreams = 20;
  std::vector<std::shared_ptr<Stream>> opened;
  for (int i = 0; i < kStreams; ++i) {
    auto st = (*client)->OpenStream();
    ASSERT_TRUE(st);
    opened.push_back(*st);
    // 6000 bytes: a frame that takes two AES frames.
    auto w = RunSync(rt.Exec(), WriteVec(*st, Pattern(uint32_t(i), i % 2 ? 6000 : 10 + i)));
    ASSERT_TRUE(w);
    if (i % 3 == 0) (*st)->Close();
  }
  // The first write (the first SYN, perhaps more) waits at the gate with the rest queued behind it.
  ASSERT_TRUE(WaitUntil([&] { return rec->WriteCalls() == 1; }));
  gate->Open();

  for (int i = 0; i < kStreams; ++i) {
    auto acc = Within(Start(rt.Exec(), Accept(*server)));
    ASSERT_TRUE(acc);
    const int k = int((*acc)->Id() - 3) / 2;
    auto want = Pattern(uint32_t(k), k % 2 ? 6000 : 10 + k);
    auto got = Within(Start(rt.Exec(), ReadN(*acc, want.size())));
    ASSERT_TRUE(got);
    EXPECT_TRUE(std::equal(want.begin(), want.end(), reinterpret_cast<const uint8_t*>(got->data())));
    if (k % 3 == 0) {
      auto eof = Within(Start(rt.Exec(), ReadSome(*acc, 10)));
      ASSERT_FALSE(eof);
      EXPECT_TRUE(eof.error().is(Errc::kEof));
    }
  }
  // Everything behind the gate went in one more write.
  auto writes = rec->Writes();
  ASSERT_EQ(writes.size(), 2u);
  // Unencrypted AES frames: u16 length, then the bytes. Each mux frame starts
  // an AES frame; one of more than 4000 bytes continues in the next.
  std::size_t frames = 0, off = 0;
  const auto& w = writes[1];
  std::size_t continuing = 0;
  while (off < w.size()) {
    ASSERT_LE(off + 2, w.size());
    std::size_t len = U16(w.data() + off);
    ASSERT_LE(off + 2 + len, w.size());
    std::span<const uint8_t> p(w.data() + off + 2, len);
    off += 2 + len;
    if (continuing > 0) {
      continuing -= std::min(continuing, len);
      continue;
    }
    ASSERT_GE(len, kHeaderSize);
    auto h = DecodeHeader(p);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->version, 2);
    // Never the end of one mux frame and the start of another in one AES frame.
    EXPECT_TRUE(len == aesconn::kMaxChunk || kHeaderSize + h->length == len);
    ++frames;
    if (kHeaderSize + h->length > len) continuing = kHeaderSize + h->length - len;
  }
  EXPECT_EQ(continuing, 0u);
  EXPECT_GT(frames, std::size_t(kStreams));
  for (auto& st : opened) st->Close();
  (*client)->Close();
  (*server)->Close();
}

}  // namespace

INSTANTIATE_TEST_SUITE_P(Threads, MuxTest, ::testing::Values(2, 4));
INSTANTIATE_TEST_SUITE_P(Threads, MuxRawPeerTest, ::testing::Values(2, 4));
