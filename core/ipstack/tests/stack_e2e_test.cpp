// The stack on a real TUN device in the test's own network namespace (run
// under scripts/netns-run): the namespace's default route points into the
// device, so clients here reach "any address" and the stack answers for it.
// Nothing leaves the namespace.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <future>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "ipstack/stack.h"
#include "log/log.h"
#include "util/net_conn.h"
#include "util/runtime.h"

namespace zv::ipstack {
namespace {

using namespace std::chrono_literals;

// Echoes every TCP byte and every UDP datagram; a UDP "close" ends its flow.
class EchoHandler : public StackHandler {
 public:
  Task<void> HandleTCP(ConnPtr c) override {
    {
      std::lock_guard lk(mu);
      tcp_seen.insert(c->RemoteAddr().ToString() + " -> " + c->LocalAddr().network + ":" +
                      c->LocalAddr().ToString());
    }
    ++tcp_flows;
    if (c->LocalAddr().port == kWaitingPort) co_return co_await WaitThenEcho(c);
    if (c->LocalAddr().port == kTrickleSinkPort) co_return co_await TrickleSink(c);
    if (c->LocalAddr().port == kSendThenClosePort) co_return co_await SendThenClose(c);
    std::vector<uint8_t> buf(16384);
    for (;;) {
      auto n = co_await c->Read(buf);
      if (!n) break;
      // "close" makes this side close first, as a server that ends its reply does.
      if (std::string_view(reinterpret_cast<char*>(buf.data()), *n) == "close") {
        std::string bye = "closing";
        co_await c->Write({reinterpret_cast<const uint8_t*>(bye.data()), bye.size()});
        break;
      }
      if (!co_await c->Write({buf.data(), *n})) break;
    }
    c->Close();
  }

  Task<void> HandleUDP(ConnPtr c) override {
    ++udp_flows;
    {
      std::lock_guard lk(mu);
      udp_seen[c->RemoteAddr().ToString()] = c->LocalAddr();
    }
    std::vector<uint8_t> buf(65536);
    for (;;) {
      c->SetReadDeadline(Clock::now() + 20s);
      auto n = co_await c->Read(buf);
      if (!n) break;
      std::string_view d(reinterpret_cast<char*>(buf.data()), *n);
      if (d == "close") {
        std::string bye = "closing";
        co_await c->Write({reinterpret_cast<const uint8_t*>(bye.data()), bye.size()});
        break;
      }
      if (!co_await c->Write({buf.data(), *n})) break;
    }
    c->Close();
  }

  // Port whose flows wait for data before reading (as the relay does): the
  // first wait is cut by a deadline, the next ends when the client's bytes
  // come, each chunk is echoed, and the client's FIN ends the last wait.
  static constexpr uint16_t kWaitingPort = 4000;
  Task<void> WaitThenEcho(ConnPtr c) {
    std::vector<std::string> seen;
    c->SetReadDeadline(Clock::now() + 200ms);
    auto first = co_await c->WaitReadable();
    seen.push_back(first                              ? "ready"
                   : first.error().is(Errc::kTimeout) ? "timeout"
                                                      : first.error().msg);
    c->SetReadDeadline(Clock::now() + 10s);
    std::vector<uint8_t> buf(16384);
    for (int i = 0; i < 100; ++i) {
      auto w = co_await c->WaitReadable();
      if (!w) {
        seen.push_back(w.error().msg);
        break;
      }
      seen.push_back(c->ReadReady() ? "ready" : "not ready");
      auto n = co_await c->Read(buf);
      if (!n) {
        seen.push_back(n.error().is(Errc::kEof) ? "eof" : n.error().msg);
        break;
      }
      seen.push_back(std::string(reinterpret_cast<char*>(buf.data()), *n));
      if (!co_await c->Write({buf.data(), *n})) break;
    }
    c->Close();
    std::lock_guard lk(mu);
    waited = seen;
  }

  // Port whose flows only read, a few bytes at a time, until the client's FIN,
  // then answer with the count and a checksum of what they read: every byte
  // the stack takes in must return its window without a write to carry it.
  static constexpr uint16_t kTrickleSinkPort = 4001;
  Task<void> TrickleSink(ConnPtr c) {
    std::vector<uint8_t> buf(100);
    uint64_t count = 0, sum = 0;
    c->SetReadDeadline(Clock::now() + 20s);
    for (;;) {
      auto n = co_await c->Read(buf);
      if (!n) break;
      for (std::size_t i = 0; i < *n; ++i) sum = sum * 31 + buf[i];
      count += *n;
    }
    std::string reply = std::to_string(count) + " " + std::to_string(sum);
    co_await c->Write({reinterpret_cast<const uint8_t*>(reply.data()), reply.size()});
    c->Close();
  }
  // Port whose flows write kSendThenCloseBytes of Pattern(..., port) as fast
  // as the connection takes them and close at once, as a server ending a
  // download does: much of it is still unsent or unacknowledged then.
  static constexpr uint16_t kSendThenClosePort = 4100;
  static constexpr std::size_t kSendThenCloseBytes = 3 * 1024 * 1024;
  Task<void> SendThenClose(ConnPtr c);
  // Every other write of SendThenClose hands over a buffer of this pool.
  std::shared_ptr<BufferPool> write_pool = std::make_shared<BufferPool>(70000);
  std::atomic<int> buffers_staged{0}, buffers_copied{0};

  std::mutex mu;
  std::vector<std::string> waited;
  std::set<std::string> tcp_seen;
  std::map<std::string, Addr> udp_seen;
  std::atomic<int> tcp_flows{0}, udp_flows{0};
};

std::vector<uint8_t> Pattern(std::size_t n, uint32_t seed) {
  std::vector<uint8_t> v(n);
  std::mt19937 g(seed);
  for (auto& b : v) b = uint8_t(g());
  return v;
}

Task<void> EchoHandler::SendThenClose(ConnPtr c) {
  const auto data = Pattern(kSendThenCloseBytes, kSendThenClosePort);
  // Writes of many shapes: 64 KiB, several times that with a small rest, one
  // byte, and sizes either side of a power of two.
  static constexpr std::size_t kSizes[] = {65536, 200001, 1, 16384, 16383, 65537, 4096};
  // Every other write that fits goes as a pooled buffer, refilled at once
  // after the call: a buffer the stage took must be one it no longer shares.
  BufferPool::Buffer buf = write_pool->Get();
  std::size_t off = 0;
  for (std::size_t i = 0; off < data.size(); ++i) {
    std::size_t n = std::min<std::size_t>(kSizes[i % std::size(kSizes)], data.size() - off);
    if (i % 2 == 1 && n <= buf->size()) {
      std::memcpy(buf->data(), data.data() + off, n);
      const uint8_t* before = buf->data();
      if (!co_await c->WritePooled(write_pool, buf, n)) break;
      ++(buf->data() != before ? buffers_staged : buffers_copied);
      std::memset(buf->data(), 0xEE, buf->size());
    } else if (!co_await c->Write({data.data() + off, n})) {
      break;
    }
    off += n;
  }
  write_pool->Put(std::move(buf));
  c->Close();
}

class StackE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (std::getenv("ZV_DEBUG")) zv::log::SetLevel(zv::log::Level::kDebug);
    // The suite runs twice: with the device's segmentation offload (the
    // default) and, with ZV_STACK_OFFLOAD=0, with plain MTU-sized packets. The
    // handlers' loop has one thread unless ZV_STACK_FLOW_THREADS says more:
    // lwIP then runs on it, else on a thread of its own.
    const char* threads = std::getenv("ZV_STACK_FLOW_THREADS");
    const int flow_threads = threads ? std::max(1, std::atoi(threads)) : 1;
    rt_ = new zv::Runtime(flow_threads);
    StackConfig cfg;
    cfg.DeviceName = "zvtun0";
    cfg.Offload = Offload();
    auto st = NewStack(cfg, rt_->Exec());
    ASSERT_TRUE(st) << st.error().msg;
    stack_ = st->release();
    ASSERT_EQ(stack_->Offloads(), Offload());
    ASSERT_EQ(stack_->OnHandlersLoop(), flow_threads == 1);
    ASSERT_EQ(stack_->DeviceName(), "zvtun0");
    handler_ = std::make_shared<EchoHandler>();
    stack_->AddHandler(handler_);
    ASSERT_EQ(
        std::system("ip addr add 192.168.224.12/24 dev zvtun0 && ip route add default dev zvtun0"),
        0);
  }
  static void TearDownTestSuite() {
    stack_->Close();
    delete stack_;
    rt_->Stop();
    delete rt_;
    // The handler holds a pool; statics are gone by the time this one would be.
    handler_.reset();
  }

  static bool Offload() {
    const char* v = std::getenv("ZV_STACK_OFFLOAD");
    return !(v && std::string(v) == "0");
  }

  static zv::Runtime* rt_;
  static Stack* stack_;
  static std::shared_ptr<EchoHandler> handler_;
};
zv::Runtime* StackE2E::rt_ = nullptr;
Stack* StackE2E::stack_ = nullptr;
std::shared_ptr<EchoHandler> StackE2E::handler_;

int TcpConnect(const std::string& ip, uint16_t port) {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  inet_pton(AF_INET, ip.c_str(), &to.sin_addr);
  timeval tv{10, 0};
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  if (::connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(s);
    return -1;
  }
  return s;
}

bool EchoOnce(int s, const std::string& msg) {
  if (::send(s, msg.data(), msg.size(), 0) != ssize_t(msg.size())) return false;
  std::string got(msg.size(), '\0');
  std::size_t have = 0;
  while (have < got.size()) {
    ssize_t n = ::recv(s, got.data() + have, got.size() - have, 0);
    if (n <= 0) return false;
    have += std::size_t(n);
  }
  return got == msg;
}

TEST_F(StackE2E, ConnectionWaitsForDataWithoutTakingItAndSeesTheEnd) {
  int s = TcpConnect("203.0.113.9", EchoHandler::kWaitingPort);
  ASSERT_GE(s, 0);
  std::this_thread::sleep_for(400ms);  // past the handler's first deadline
  EXPECT_TRUE(EchoOnce(s, "hello"));
  ::shutdown(s, SHUT_WR);
  std::vector<std::string> waited;
  for (int i = 0; i < 500; ++i) {
    {
      std::lock_guard lk(handler_->mu);
      waited = handler_->waited;
    }
    if (!waited.empty()) break;
    std::this_thread::sleep_for(10ms);
  }
  ::close(s);
  EXPECT_EQ(waited, (std::vector<std::string>{"timeout", "ready", "hello", "ready", "eof"}));
}

TEST_F(StackE2E, ReaderTakingSmallPiecesWithoutWritingReceivesMoreThanTheWindow) {
  // Three times the stack's receive window, read by the flow 100 bytes at a
  // time: had the bytes read not gone back to the window, the sender would
  // stall after the first window and the count would never come.
  constexpr std::size_t kBytes = 3 * 1024 * 1024;
  int s = TcpConnect("203.0.113.51", EchoHandler::kTrickleSinkPort);
  ASSERT_GE(s, 0);
  auto data = Pattern(kBytes, 7);
  uint64_t sum = 0;
  for (uint8_t b : data) sum = sum * 31 + b;
  std::size_t off = 0;
  while (off < kBytes) {
    ssize_t n = ::send(s, data.data() + off, std::min<std::size_t>(65536, kBytes - off), 0);
    if (n <= 0) break;
    off += std::size_t(n);
  }
  EXPECT_EQ(off, kBytes);
  ::shutdown(s, SHUT_WR);
  std::string reply;
  char buf[128];
  for (;;) {
    ssize_t n = ::recv(s, buf, sizeof buf, 0);
    if (n <= 0) break;
    reply.append(buf, std::size_t(n));
  }
  ::close(s);
  EXPECT_EQ(reply, std::to_string(kBytes) + " " + std::to_string(sum));
}

TEST_F(StackE2E, ManyConcurrentTcpConnectionsToDistinctAddressesEchoExactly) {
  constexpr int kConns = 300;
  constexpr std::size_t kBytes = 32 * 1024;
  asio::io_context client;
  std::atomic<int> ok{0};
  std::vector<std::string> problems;
  std::mutex pmu;
  for (int i = 0; i < kConns; ++i) {
    asio::co_spawn(
        client,
        [&, i]() -> Task<void> {
          std::string dest = "198.18." + std::to_string(1 + i / 200) + "." +
                             std::to_string(1 + i % 200) + ":" + std::to_string(1000 + i);
          auto fail = [&](std::string why) {
            std::lock_guard lk(pmu);
            problems.push_back(dest + ": " + why);
          };
          // (A named options object: g++ 12 mishandles temporaries inside co_await.)
          DialOptions opts;
          auto c = co_await Dial("tcp", dest, opts);
          if (!c) co_return fail(c.error().msg);
          auto data = Pattern(kBytes, uint32_t(i));
          if (!co_await (*c)->Write(data)) co_return fail("write");
          std::vector<uint8_t> back(kBytes);
          if (!co_await ReadFull(**c, back)) co_return fail("read");
          if (back != data) co_return fail("bytes differ");
          // The stack saw this connection from our address, to the address we dialled.
          bool seen;
          {
            std::lock_guard lk(handler_->mu);
            seen = handler_->tcp_seen.count((*c)->LocalAddr().ToString() + " -> tcp:" + dest) == 1;
          }
          if (!seen) co_return fail("the handler saw other addresses");
          (*c)->Close();
          ++ok;
        },
        asio::detached);
  }
  auto done = std::async(std::launch::async, [&] { client.run_for(60s); });
  ASSERT_EQ(done.wait_for(90s), std::future_status::ready);
  for (const auto& p : problems) ADD_FAILURE() << p;
  EXPECT_EQ(ok.load(), kConns);
}

// A connection the stack closed first stays in its TIME-WAIT, while the
// client's side of it is gone at once; the client may dial the same address
// again from the same port (an OS does when its port range comes round), and
// that connection must open, not time out against the old one.
TEST_F(StackE2E, ClientPortOfAConnectionTheStackClosedFirstOpensANewConnection) {
  const char* kDest = "203.0.113.60";
  constexpr uint16_t kDestPort = 6000;
  uint16_t port = 0;
  // A fresh socket bound to the port of the rounds before; the old connection's
  // last ACK may still be on its way, which the kernel answers with EADDRNOTAVAIL.
  auto dial_from_port = [&](int& s) {
    for (int attempt = 0; attempt < 100; ++attempt) {
      s = ::socket(AF_INET, SOCK_STREAM, 0);
      int one = 1;
      setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      timeval tv{10, 0};
      setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
      sockaddr_in me{};
      me.sin_family = AF_INET;
      me.sin_port = htons(port);
      inet_pton(AF_INET, "192.168.224.12", &me.sin_addr);
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(kDestPort);
      inet_pton(AF_INET, kDest, &to.sin_addr);
      if (::bind(s, reinterpret_cast<sockaddr*>(&me), sizeof me) == 0 &&
          ::connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0)
        return true;
      int err = errno;
      ::close(s);
      s = -1;
      if (err != EADDRNOTAVAIL && err != EADDRINUSE) {
        errno = err;
        return false;
      }
      std::this_thread::sleep_for(20ms);
    }
    return false;
  };
  for (int round = 0; round < 4; ++round) {
    // At once, the client's new sequence number lies inside the old connection's
    // window (lwIP answered with a reset); later, beyond it (lwIP answered with
    // an ACK, and the connect timed out).
    if (round >= 2) std::this_thread::sleep_for(300ms);
    int s = -1;
    ASSERT_TRUE(dial_from_port(s)) << "round " << round << ": " << std::strerror(errno);
    if (port == 0) {
      sockaddr_in me{};
      socklen_t len = sizeof me;
      getsockname(s, reinterpret_cast<sockaddr*>(&me), &len);
      port = ntohs(me.sin_port);
    }
    EXPECT_TRUE(EchoOnce(s, "round " + std::to_string(round)));
    // The stack's side closes first; the client reads the end and closes too.
    ASSERT_EQ(::send(s, "close", 5, 0), 5);
    std::string got(7, '\0');
    ASSERT_EQ(::recv(s, got.data(), got.size(), MSG_WAITALL), 7);
    EXPECT_EQ(got, "closing");
    char b;
    EXPECT_EQ(::recv(s, &b, 1, 0), 0);
    ::close(s);
  }
}

TEST_F(StackE2E, LargeStreamBothWaysIsExact) {
  constexpr std::size_t kBytes = 32 * 1024 * 1024;
  const uint64_t large_in = stack_->LargePacketsIn(), large_out = stack_->LargePacketsOut();
  int s = TcpConnect("203.0.113.50", 5001);
  ASSERT_GE(s, 0);
  auto data = Pattern(kBytes, 99);
  auto writer = std::async(std::launch::async, [&] {
    std::size_t off = 0;
    while (off < kBytes) {
      ssize_t n = ::send(s, data.data() + off, std::min<std::size_t>(65536, kBytes - off), 0);
      if (n <= 0) return false;
      off += std::size_t(n);
    }
    return true;
  });
  std::vector<uint8_t> back(kBytes);
  std::size_t have = 0;
  while (have < kBytes) {
    ssize_t n = ::recv(s, back.data() + have, kBytes - have, 0);
    if (n <= 0) break;
    have += std::size_t(n);
  }
  EXPECT_TRUE(writer.get());
  ::close(s);
  ASSERT_EQ(have, kBytes);
  EXPECT_TRUE(back == data);
  // With offload the bulk of it crossed as large segments both ways; without, none did.
  if (Offload()) {
    EXPECT_GT(stack_->LargePacketsIn() - large_in, 100u);
    EXPECT_GT(stack_->LargePacketsOut() - large_out, 100u);
  } else {
    EXPECT_EQ(stack_->LargePacketsIn() - large_in, 0u);
    EXPECT_EQ(stack_->LargePacketsOut() - large_out, 0u);
  }
}

// Write returns once the bytes are staged, like a socket's send: a connection
// closed and gone while much of what it wrote is still staged, unsent or
// unacknowledged delivers all of it, then the end.
TEST_F(StackE2E, BytesWrittenJustBeforeCloseArriveWholeAfterTheConnectionIsGone) {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(s, 0);
  // A small receive buffer on this side holds the stream back in the stack.
  int rcvbuf = 32 * 1024;
  setsockopt(s, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  timeval tv{10, 0};
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(EchoHandler::kSendThenClosePort);
  inet_pton(AF_INET, "203.0.113.70", &to.sin_addr);
  ASSERT_EQ(::connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to), 0) << std::strerror(errno);
  // Not reading at first: the handler's writes fill the stack's buffers, and
  // it closes with them still full.
  std::this_thread::sleep_for(300ms);
  std::vector<uint8_t> got(EchoHandler::kSendThenCloseBytes + 1);
  std::size_t have = 0;
  ssize_t n = 0;
  while (have < got.size() && (n = ::recv(s, got.data() + have, got.size() - have, 0)) > 0)
    have += std::size_t(n);
  const int err = errno;
  ::close(s);
  EXPECT_EQ(n, 0) << "no clean end: " << std::strerror(err);
  ASSERT_EQ(have, EchoHandler::kSendThenCloseBytes);
  got.resize(have);
  EXPECT_TRUE(got == Pattern(EchoHandler::kSendThenCloseBytes, EchoHandler::kSendThenClosePort));
  // Large pooled writes were staged as they were, small ones copied, and
  // every staged buffer went back to its pool once sent.
  EXPECT_GT(handler_->buffers_staged.load(), 0);
  EXPECT_GT(handler_->buffers_copied.load(), 0);
  for (int i = 0; i < 500 && handler_->write_pool->InUse() > 0; ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(handler_->write_pool->InUse(), 0u);
}

TEST_F(StackE2E, UdpFlowsEchoAndCloseLetTheNextDatagramOpenANewFlow) {
  constexpr int kFlows = 40;
  int before = handler_->udp_flows.load();
  std::vector<int> socks;
  auto udp = [](int s, const std::string& msg) -> std::string {
    if (::send(s, msg.data(), msg.size(), 0) != ssize_t(msg.size())) return "<send failed>";
    std::string buf(65536, '\0');
    ssize_t n = ::recv(s, buf.data(), buf.size(), 0);
    return n < 0 ? "<timeout>" : buf.substr(0, std::size_t(n));
  };
  for (int i = 0; i < kFlows; ++i) {
    int s = ::socket(AF_INET, SOCK_DGRAM, 0);
    timeval tv{5, 0};
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(uint16_t(5300 + i));
    std::string ip = "198.19.0." + std::to_string(1 + i);
    inet_pton(AF_INET, ip.c_str(), &to.sin_addr);
    ASSERT_EQ(::connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    socks.push_back(s);
  }
  for (int round = 0; round < 3; ++round)
    for (int i = 0; i < kFlows; ++i) {
      std::string msg = "flow " + std::to_string(i) + " round " + std::to_string(round);
      EXPECT_EQ(udp(socks[i], msg), msg);
    }
  // Three datagrams per 4-tuple, one flow each.
  EXPECT_EQ(handler_->udp_flows.load() - before, kFlows);
  {
    sockaddr_in me{};
    socklen_t len = sizeof me;
    getsockname(socks[0], reinterpret_cast<sockaddr*>(&me), &len);
    char ip[32];
    inet_ntop(AF_INET, &me.sin_addr, ip, sizeof ip);
    std::lock_guard lk(handler_->mu);
    auto seen = handler_->udp_seen[std::string(ip) + ":" + std::to_string(ntohs(me.sin_port))];
    EXPECT_EQ(seen.ToString(), "198.19.0.1:5300");
    EXPECT_EQ(seen.network, "udp");
  }
  // A large datagram (fragmented on the way in and out) comes back whole.
  std::string big(8000, 'z');
  big[7999] = 'e';
  auto back = udp(socks[1], big);
  EXPECT_EQ(back.size(), big.size());
  EXPECT_TRUE(back == big);

  EXPECT_EQ(udp(socks[0], "close"), "closing");
  for (int i = 0; i < 5 && udp(socks[0], "again") != "again"; ++i) {
  }
  EXPECT_EQ(handler_->udp_flows.load() - before, kFlows + 1);
  for (int s : socks) ::close(s);
}

uint16_t InetChecksum(const uint8_t* p, std::size_t n, uint32_t sum = 0) {
  for (std::size_t i = 0; i + 1 < n; i += 2) sum += uint32_t(p[i] << 8 | p[i + 1]);
  if (n & 1) sum += uint32_t(p[n - 1] << 8);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return uint16_t(~sum);
}

// A bare SYN from the namespace's address, checksummed correctly or not.
std::vector<uint8_t> Syn(const char* dst, uint16_t sport, uint16_t dport, bool good) {
  std::vector<uint8_t> p(40, 0);
  p[0] = 0x45;
  p[3] = 40;
  p[8] = 64;
  p[9] = IPPROTO_TCP;
  inet_pton(AF_INET, "192.168.224.12", &p[12]);
  inet_pton(AF_INET, dst, &p[16]);
  uint16_t ic = InetChecksum(p.data(), 20);
  p[10] = uint8_t(ic >> 8);
  p[11] = uint8_t(ic);
  uint8_t* t = &p[20];
  t[0] = uint8_t(sport >> 8);
  t[1] = uint8_t(sport);
  t[2] = uint8_t(dport >> 8);
  t[3] = uint8_t(dport);
  t[7] = 1;  // sequence number
  t[12] = 5 << 4;
  t[13] = 0x02;  // SYN
  t[14] = 0xff;  // window
  uint32_t pseudo = 0;
  for (int i = 12; i < 20; i += 2) pseudo += uint32_t(p[i] << 8 | p[i + 1]);
  pseudo += IPPROTO_TCP + 20;
  uint16_t tc = InetChecksum(t, 20, pseudo);
  if (!good) tc ^= 0x5a5a;
  t[16] = uint8_t(tc >> 8);
  t[17] = uint8_t(tc);
  return p;
}

// Whether a SYN-ACK from dst:dport to sport shows up within the wait.
bool SynAckSeen(int raw, const char* dst, uint16_t sport, uint16_t dport,
                std::chrono::milliseconds wait) {
  in_addr want{};
  inet_pton(AF_INET, dst, &want);
  auto until = std::chrono::steady_clock::now() + wait;
  uint8_t buf[2048];
  while (std::chrono::steady_clock::now() < until) {
    ssize_t n = ::recv(raw, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0) {
      std::this_thread::sleep_for(5ms);
      continue;
    }
    std::size_t ihl = std::size_t(buf[0] & 0x0f) * 4;
    if (std::size_t(n) < ihl + 20 || std::memcmp(&buf[12], &want, 4) != 0) continue;
    const uint8_t* t = buf + ihl;
    if (uint16_t(t[0] << 8 | t[1]) == dport && uint16_t(t[2] << 8 | t[3]) == sport &&
        (t[13] & 0x12) == 0x12)
      return true;
  }
  return false;
}

// Checksums are trusted only where the kernel vouches for them: a segment sent
// from a raw socket carries its own checksum, and a wrong one is dropped, with
// or without offload.
TEST_F(StackE2E, SegmentWithBadChecksumIsDroppedAndGoodOneAnswered) {
  int tx = ::socket(AF_INET, SOCK_RAW, IPPROTO_RAW);
  int rx = ::socket(AF_INET, SOCK_RAW, IPPROTO_TCP);
  ASSERT_GE(tx, 0);
  ASSERT_GE(rx, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  inet_pton(AF_INET, "203.0.113.77", &to.sin_addr);
  auto send = [&](const std::vector<uint8_t>& p) {
    return ::sendto(tx, p.data(), p.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
           ssize_t(p.size());
  };
  ASSERT_TRUE(send(Syn("203.0.113.77", 40001, 7777, false)));
  EXPECT_FALSE(SynAckSeen(rx, "203.0.113.77", 40001, 7777, 1500ms));
  ASSERT_TRUE(send(Syn("203.0.113.77", 40002, 7777, true)));
  EXPECT_TRUE(SynAckSeen(rx, "203.0.113.77", 40002, 7777, 5000ms));
  ::close(tx);
  ::close(rx);
}

TEST_F(StackE2E, EchoRequestToAnyAddressIsAnswered) {
  EXPECT_EQ(std::system("ping -c 2 -i 0.2 -W 5 203.0.113.9 > /dev/null"), 0);
  EXPECT_EQ(std::system("ping -c 1 -W 5 -s 4000 198.51.100.200 > /dev/null"), 0);
}

TEST_F(StackE2E, RemovingTheHandlerRefusesNewFlowsAndKeepsOpenOnes) {
  int open = TcpConnect("198.18.200.1", 8080);
  ASSERT_GE(open, 0);
  ASSERT_TRUE(EchoOnce(open, "before"));
  auto udp_sock = [](const char* ip, uint16_t port) {
    int s = ::socket(AF_INET, SOCK_DGRAM, 0);
    timeval tv{2, 0};
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    inet_pton(AF_INET, ip, &to.sin_addr);
    ::connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to);
    return s;
  };
  auto udp_echo = [](int s, const std::string& msg) {
    if (::send(s, msg.data(), msg.size(), 0) != ssize_t(msg.size())) return false;
    char buf[256];
    ssize_t n = ::recv(s, buf, sizeof buf, 0);
    return n == ssize_t(msg.size()) && std::string(buf, std::size_t(n)) == msg;
  };
  int open_udp = udp_sock("198.19.200.1", 7000);
  ASSERT_TRUE(udp_echo(open_udp, "before"));
  int udp_flows = handler_->udp_flows.load();
  int flows = handler_->tcp_flows.load();
  stack_->AddHandler(nullptr);
  int refused = TcpConnect("198.18.200.2", 8080);
  EXPECT_LT(refused, 0);
  EXPECT_EQ(errno, ECONNREFUSED);
  if (refused >= 0) ::close(refused);
  EXPECT_TRUE(EchoOnce(open, "still working"));
  EXPECT_EQ(handler_->tcp_flows.load(), flows);
  EXPECT_TRUE(udp_echo(open_udp, "still working"));
  int new_udp = udp_sock("198.19.200.2", 7000);
  EXPECT_FALSE(udp_echo(new_udp, "nobody"));
  ::close(new_udp);
  EXPECT_EQ(handler_->udp_flows.load(), udp_flows);
  stack_->AddHandler(handler_);
  int again = TcpConnect("198.18.200.3", 8080);
  ASSERT_GE(again, 0);
  EXPECT_TRUE(EchoOnce(again, "served again"));
  ::close(again);
  ::close(open);
  ::close(open_udp);
}

}  // namespace
}  // namespace zv::ipstack
