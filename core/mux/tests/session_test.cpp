#include <gtest/gtest.h>

#include "mux/session.h"
#include "mux/tests/test_support.h"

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
  co_return co_await s->Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
}

Task<Result<std::size_t>> ReadSome(std::shared_ptr<Stream> s, std::size_t cap) {
  std::vector<uint8_t> buf(cap);
  co_return co_await s->Read(buf);
}

Task<Result<std::shared_ptr<Stream>>> Accept(std::shared_ptr<Session> s) {
  co_return co_await s->AcceptStream();
}

class MuxTest : public ::testing::Test {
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

  Runtime rt_{2};
  std::shared_ptr<RecordingConn> crec_, srec_;
  std::shared_ptr<Session> client_, server_;
};

TEST_F(MuxTest, OpenAcceptAndEchoBothWays) {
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

}  // namespace
