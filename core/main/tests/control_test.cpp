#include <gtest/gtest.h>

#include "log/log.h"
#include "main/control.h"
#include "util/testing.h"

using namespace zv;
using namespace zv::cli;
using zv::testing::RunSync;

TEST(ControlRequest, DecodeTable) {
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
  EXPECT_EQ(EncodeServerStatus({2, 0, 1024, 512}), R"({"status":2,"error":0,"data_in":1024,"data_out":512})");
}

namespace {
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
  ControlServer cs(rt.Exec(), [] { return ServerStatus{2, 1, 77, 88}; });
  ASSERT_TRUE(cs.Listen("127.0.0.1:0"));
  cs.Serve();
  const std::string want = R"({"status":2,"error":1,"data_in":77,"data_out":88})";
  EXPECT_EQ(Exchange(cs.Port(), R"({"cmd":"status"})"), want);
  EXPECT_EQ(Exchange(cs.Port(), R"({"cmd":"status","arg":"x"})"), want);
  // Sent in two pieces.
  EXPECT_EQ(Exchange(cs.Port(), R"({"cmd":)" R"("status"})"), want);
  EXPECT_EQ(Exchange(cs.Port(), R"({"cmd":"stop"})"), "");
  EXPECT_EQ(Exchange(cs.Port(), R"({"cmd":"list_log"})"), "");
  EXPECT_EQ(Exchange(cs.Port(), "garbage", true), "");
  EXPECT_TRUE(cap.Contains("tcp server decode error: "));
  // A second listener on the same port fails with the listen error line.
  ControlServer other(rt.Exec(), [] { return ServerStatus{}; });
  EXPECT_FALSE(other.Listen("127.0.0.1:" + std::to_string(cs.Port())));
  EXPECT_TRUE(cap.Contains("tcp server listen error: "));
  cs.Close();
  asio::io_context io;
  asio::ip::tcp::socket s(io);
  std::error_code ec;
  s.connect({asio::ip::make_address("127.0.0.1"), cs.Port()}, ec);
  EXPECT_TRUE(ec);
}
