/*
 * Checks how control requests are decoded, how a status is encoded, and how the control server
 * treats its connections. The decoder tests pass strings straight to DecodeControlRequest or,
 * piece by piece, to RequestReader. The server tests listen on port 0, ask Port() for the number
 * the system chose, and talk to it over real loopback sockets. A client there reads until the
 * connection ends, so an empty reply stands for a connection closed without an answer.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <thread>
#include <fstream>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "log/log.h"
#include "main/control.h"
#include "util/testing.h"

using namespace zv;
using namespace zv::cli;
using zv::testing::RunSync;

TEST(ControlRequest, DecodeTable) {
  // The rows fix the decoder's tolerance: member names match in any case, unknown members and text
  // after the value are ignored, and null counts as a request with an empty command. Input that
  // could still become valid is kIncomplete, while a wrong type or a trailing comma is kError.
  struct Case {
    std::string in;
    DecodeResult::Kind kind;
    std::string cmd;
  } cases[] = {
      {R"({"cmd":"status"})", DecodeResult::kOk, "status"},
      {R"({"CMD":"status","Arg":"x","other":[1,2]})", DecodeResult::kOk, "status"},
      {R"(  {"cmd":"read_log","arg":"a.log"} trailing)", DecodeResult::kOk, "read_log"},
      {R"({"cmd":"sta)", DecodeResult::kIncomplete, ""},
      {"   ", DecodeResult::kIncomplete, ""},
      {"null", DecodeResult::kOk, ""},
      {"not json", DecodeResult::kError, ""},
      {R"({"cmd":5})", DecodeResult::kError, ""},
      {R"(["status"])", DecodeResult::kError, ""},
      {R"({"cmd":"status",})", DecodeResult::kError, ""},
  };
  for (auto& c : cases) {
    auto d = DecodeControlRequest(c.in);
    EXPECT_EQ(d.kind, c.kind) << c.in;
    if (c.kind == DecodeResult::kOk) EXPECT_EQ(d.req.cmd, c.cmd) << c.in;
    if (c.kind == DecodeResult::kError) EXPECT_FALSE(d.error.empty()) << c.in;
  }
}

TEST(ControlRequest, StatusEncodingKeepsMemberOrder) {
  // Compared as text, not as parsed JSON, so a changed member order or an added space fails too.
  EXPECT_EQ(EncodeServerStatus({2, 0, 1024, 512}), R"({"status":2,"error":0,"data_in":1024,"data_out":512})");
}

namespace {
// Sends one request and collects the reply until the server ends the connection. With close_write
// the sending side is shut first, which shows the server the end of the input while the reply can
// still be read.
std::string Exchange(uint16_t port, const std::string& req, bool close_write = false) {
  asio::io_context io;
  asio::ip::tcp::socket s(io);
  s.connect({asio::ip::make_address("127.0.0.1"), port});
  asio::write(s, asio::buffer(req));
  if (close_write) s.shutdown(asio::socket_base::shutdown_send);
  std::string out;
  std::array<char, 256> b;
  std::error_code ec;
  for (;;) {
    // A reply may arrive in several reads. The end of the stream is reported through ec as well,
    // so any error ends the loop and what came before it is returned.
    auto n = s.read_some(asio::buffer(b), ec);
    if (ec) break;
    out.append(b.data(), n);
  }
  return out;
}
}  // namespace

TEST(ControlServer, RepliesClosesAndLogs) {
  log::Capture cap;
  Runtime rt(2);
  // The callback supplies fixed numbers, which makes the whole reply predictable: {2, 1, 77, 88}
  // must come back as the text in `want`.
  ControlServer cs(rt.Exec(), [] { return ServerStatus{2, 1, 77, 88}; });
  ASSERT_TRUE(cs.Listen("127.0.0.1:0"));
  cs.Serve();
  const std::string want = R"({"status":2,"error":1,"data_in":77,"data_out":88})";
  EXPECT_EQ(Exchange(cs.Port(), R"({"cmd":"status"})"), want);
  EXPECT_EQ(Exchange(cs.Port(), R"({"cmd":"status","arg":"x"})"), want);
  // Sent in two pieces.
  EXPECT_EQ(Exchange(cs.Port(), R"({"cmd":)" R"("status"})"), want);
  // A command the server does not answer still ends in a close. Were the connection left open,
  // Exchange would block in its read.
  EXPECT_EQ(Exchange(cs.Port(), R"({"cmd":"stop"})"), "");
  EXPECT_EQ(Exchange(cs.Port(), R"({"cmd":"list_log"})"), "") << "crash logs are the service's to show";
  EXPECT_EQ(Exchange(cs.Port(), "garbage", true), "");
  EXPECT_TRUE(cap.Contains("tcp server decode error: "));
  // A second listener on the same port fails with the listen error line.
  ControlServer other(rt.Exec(), [] { return ServerStatus{}; });
  // cs still holds the port here, so this has to run before cs.Close().
  EXPECT_FALSE(other.Listen("127.0.0.1:" + std::to_string(cs.Port())));
  EXPECT_TRUE(cap.Contains("tcp server listen error: "));
  cs.Close();
  asio::io_context io;
  asio::ip::tcp::socket s(io);
  std::error_code ec;
  s.connect({asio::ip::make_address("127.0.0.1"), cs.Port()}, ec);
  EXPECT_TRUE(ec);
}

// However a request is split into reads, it decodes as it does in one piece;
// brackets and quotes inside strings do not end it early.
TEST(RequestReader, SplitAnywhereDecodesAsWhole) {
  // The second case puts brackets and an escaped quote inside a string, and the last one has a raw
  // newline in a string, which JSON forbids.
  const std::string cases[] = {
      R"({"cmd":"status"})",
      R"(  {"Arg":"a}]\"[{","cmd":"read_log","x":[[1,{"y":"}"}],-2.5e+3,true,null]} trailing)",
      R"({"cmd":"status",})",
      R"({"cmd":5})",
      R"(["status"])",
      R"("status")",
      "null",
      "not json",
      "{x",
      "{\"cmd\":\"a\nb\"}",
  };
  for (const auto& in : cases) {
    RequestReader whole;
    const auto want = whole.Feed(in);
    // The single-piece result is the yardstick for every cut, so each case has to be decidable on
    // its own.
    ASSERT_NE(want.kind, DecodeResult::kIncomplete) << in;
    // Both ends are included: cut 0 feeds an empty first piece, and cut in.size() feeds everything
    // at once.
    for (std::size_t cut = 0; cut <= in.size(); ++cut) {
      RequestReader r;
      auto d = r.Feed(std::string_view(in).substr(0, cut));
      // A result reached on the first piece is final and the rest is not fed, so deciding too
      // early shows up as a mismatch below.
      if (d.kind == DecodeResult::kIncomplete) d = r.Feed(std::string_view(in).substr(cut));
      EXPECT_EQ(d.kind, want.kind) << in << " cut at " << cut;
      EXPECT_EQ(d.req.cmd, want.req.cmd) << in << " cut at " << cut;
    }
  }
  // The loop compares kind and cmd; this also checks that arg comes out unescaped.
  RequestReader r;
  auto d = r.Feed(R"(  {"Arg":"a}]\"[{","cmd":"read_log","x":[[1,{"y":"}"}]]} trailing)");
  EXPECT_EQ(d.kind, DecodeResult::kOk);
  EXPECT_EQ(d.req.cmd, "read_log");
  EXPECT_EQ(d.req.arg, "a}]\"[{");
}

// An unterminated request is refused once it passes the size bound, and deep
// nesting once it passes the depth bound, instead of being buffered for ever;
// a long but whole request within the bound is still read.
TEST(RequestReader, BoundsLengthAndDepth) {
  // In the long arg row the text around the argument takes 25 bytes, so the request is 15 bytes
  // under kMaxRequest. In the last row the outer object is one level and the arrays add kMaxDepth
  // - 1, which lands exactly on the bound.
  struct Case {
    std::string name, in;
    DecodeResult::Kind kind;
    std::size_t decidedBy;  // the result is known after this many bytes at most
  } cases[] = {
      {"unterminated string", "{\"cmd\":\"" + std::string(1 << 20, 'a'), DecodeResult::kError,
       RequestReader::kMaxRequest + 1},
      {"unterminated blanks", std::string(1 << 20, ' '), DecodeResult::kError, RequestReader::kMaxRequest + 1},
      {"nested arrays", std::string(1 << 20, '['), DecodeResult::kError, RequestReader::kMaxDepth + 1},
      {"nested objects", R"({"cmd":"status","a":)" + std::string(1 << 20, '{'), DecodeResult::kError, 1000},
      {"long arg within the bound",
       R"({"cmd":"status","arg":")" + std::string(RequestReader::kMaxRequest - 40, 'a') + "\"}",
       DecodeResult::kOk, RequestReader::kMaxRequest},
      {"depth at the bound",
       R"({"cmd":"status","a":)" + std::string(RequestReader::kMaxDepth - 1, '[') +
           std::string(RequestReader::kMaxDepth - 1, ']') + "}",
       DecodeResult::kOk, 1000},
  };
  for (const auto& c : cases) {
    // Single bytes show where the decision falls; pieces of 4096 show that a bound also holds when
    // it is crossed in the middle of a piece.
    for (std::size_t chunk : {std::size_t(1), std::size_t(4096)}) {
      RequestReader r;
      // The loop below is entered on this default value, so its kind has to start as kIncomplete.
      DecodeResult d;
      std::size_t fed = 0;
      while (d.kind == DecodeResult::kIncomplete && fed < c.in.size()) {
        auto piece = std::string_view(c.in).substr(fed, chunk);
        fed += piece.size();
        d = r.Feed(piece);
      }
      EXPECT_EQ(d.kind, c.kind) << c.name << " in pieces of " << chunk;
      // The deciding byte may sit anywhere in the last piece, hence the allowance of one chunk.
      EXPECT_LE(fed, c.decidedBy + chunk) << c.name << " in pieces of " << chunk;
      if (c.kind == DecodeResult::kError) EXPECT_FALSE(d.error.empty()) << c.name;
    }
  }
}

namespace {
// Sends `req` without ever closing the sending side and tells whether the
// core closed the connection within `wait` (a refused write counts as closed).
bool ClosedByCoreWhileSending(uint16_t port, const std::string& req, std::chrono::seconds wait) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return false;
  }
  // Without these timeouts a core that neither reads nor closes would hang the test. With them the
  // send or the receive gives up and the answer is false.
  timeval tv{wait.count(), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  bool closed = false;
  for (std::size_t sent = 0; sent < req.size();) {
    // MSG_NOSIGNAL turns a write to a closed connection into EPIPE; the default SIGPIPE would end
    // the test program.
    ssize_t n = ::send(fd, req.data() + sent, req.size() - sent, MSG_NOSIGNAL);
    if (n < 0) {
      closed = errno == EPIPE || errno == ECONNRESET;
      break;
    }
    sent += std::size_t(n);
  }
  // All bytes may fit in the socket buffers before the close is noticed, so the read side is asked
  // too: 0 is an orderly close, ECONNRESET an abrupt one.
  if (!closed) {
    char b[64];
    ssize_t n = ::recv(fd, b, sizeof b, 0);
    closed = n == 0 || (n < 0 && errno == ECONNRESET);
  }
  ::close(fd);
  return closed;
}
}  // namespace

TEST(ControlServer, OverlongOrDeepRequestIsClosedWithTheDecodeError) {
  Runtime rt(2);
  ControlServer cs(rt.Exec(), [] { return ServerStatus{2, 0, 1, 2}; });
  ASSERT_TRUE(cs.Listen("127.0.0.1:0"));
  cs.Serve();
  const std::pair<const char*, std::string> cases[] = {
      {"unterminated string", "{\"cmd\":\"" + std::string(1 << 20, 'a')},
      {"nested arrays", std::string(600 << 10, '[')},
  };
  for (const auto& [name, req] : cases) {
    // A fresh capture for each case, so the second cannot pass on the error line logged by the
    // first.
    log::Capture cap;
    EXPECT_TRUE(ClosedByCoreWhileSending(cs.Port(), req, std::chrono::seconds(10))) << name;
    EXPECT_TRUE(cap.Contains("tcp server decode error: ")) << name;
  }
  // The port still answers.
  EXPECT_EQ(Exchange(cs.Port(), R"({"cmd":"status"})"), R"({"status":2,"error":0,"data_in":1,"data_out":2})");
  cs.Close();
}


// One user holds at most per_user connections, each for at most the request
// deadline: the next one is closed unanswered, and once the held ones time
// out the port answers again.
TEST(ControlServer, HeldConnectionsAreCappedPerUserAndTimedOut) {
  for (int threads : {1, 4}) {
    Runtime rt(threads);
    ControlServer cs(rt.Exec(), [] { return ServerStatus{2, 0, 5, 6}; });
    // A deadline of 400 ms and two connections per user. It is set before Listen, so it covers the
    // first connection too.
    cs.SetLimits({std::chrono::milliseconds(400), 2, 4});
    ASSERT_TRUE(cs.Listen("127.0.0.1:0"));
    cs.Serve();
    asio::io_context io;
    std::vector<asio::ip::tcp::socket> held;
    for (int i = 0; i < 2; ++i) {
      held.emplace_back(io);
      held.back().connect({asio::ip::make_address("127.0.0.1"), cs.Port()});
    }
    // Short against the 400 ms deadline, so both connections are still held when the third
    // arrives.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // both accepted
    EXPECT_EQ(Exchange(cs.Port(), R"({"cmd":"status"})"), "") << threads;
    // The held ones end at their deadline, closed by the core.
    for (auto& s : held) {
      std::array<char, 16> b;
      std::error_code ec;
      auto t0 = std::chrono::steady_clock::now();
      // Nothing was sent on these sockets, so this blocking read returns once the core closes
      // them.
      s.read_some(asio::buffer(b), ec);
      EXPECT_TRUE(ec) << threads;
      EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5)) << threads;
    }
    // Leaves the core a moment to stop counting the closed connections before the port is tried
    // again.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(Exchange(cs.Port(), R"({"cmd":"status"})"), R"({"status":2,"error":0,"data_in":5,"data_out":6})");
    cs.Close();
  }
}
