// The built program as a person runs it. Runs in a network namespace of its
// own (fixed ports 5433 and 6060).
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <asio.hpp>
#include <fstream>

#include "util/process_testing.h"

using namespace zv::testing;
using namespace std::chrono_literals;

namespace {

// Doubles as argv[0] of every run and as part of the expected usage text, so the usage line must
// print the path the program was started by.
const std::string kCore = BinPath("zorviktun");

// One control-port exchange; empty on connection failure.
std::optional<std::string> Control(const std::string& req, uint16_t port = 5433) {
  // Blocks without a time limit: the loop below ends only when a read reports an error, normally
  // end of file. The peer must therefore close the connection after its answer, or the calling
  // test hangs.
  asio::io_context io;
  asio::ip::tcp::socket s(io);
  std::error_code ec;
  s.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
  // No value means that nobody accepted the connection, while an empty string means that the peer
  // accepted and closed without a byte. Tests use the first to show that a port is closed and the
  // second to show that a command went unanswered.
  if (ec) return std::nullopt;
  asio::write(s, asio::buffer(req), ec);
  std::string out;
  std::array<char, 256> b;
  for (;;) {
    auto n = s.read_some(asio::buffer(b), ec);
    if (ec) break;
    out.append(b.data(), n);
  }
  return out;
}

// Polls cond every 20 ms until it holds or the limit passes. The limit doesn't interrupt a running
// cond, so a slow one can overrun it.
template <typename F>
bool Eventually(F cond, std::chrono::milliseconds limit = 10000ms) {
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;
       std::this_thread::sleep_for(20ms))
    if (cond()) return true;
  // One last try, for a condition that came true during the final sleep; with a zero limit it is
  // the only try.
  return cond();
}

// Changes HOME of the test process itself, and the value stays until the next call, so the tests
// call this before they start any child.
std::string Home() {
  // A writable array, since mkdtemp replaces the X characters in place.
  char tmpl[] = "/tmp/zv-home-XXXXXX";
  std::string h = mkdtemp(tmpl);
  setenv("HOME", h.c_str(), 1);
  return h;
}

}  // namespace

// Runs each argument list to its exit. Standard output is compared in full but only where the case
// gives a text; standard error needs only to contain err, and an empty err matches anything.
TEST(Process, UsageAndOptionErrors) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out, err;
  } cases[] = {
      {{}, 1, "Usage: " + kCore + " [cmd|ping]\n", ""},
      {{"start"}, 1, "Usage: " + kCore + " [cmd|ping]\n", ""},
      {{"cmd", "-h"}, 0, "", "  -mtu int\n    \tMTU (default 1500)"},
      {{"cmd", "-help"}, 0, "", "  -work_dir string\n    \tWork directory (store db)"},
      {{"cmd", "-h"}, 0, "", "  -token string\n    \ttoken\n"},
      {{"cmd", "-h"}, 0, "", "  -token_fd int\n    \tRead the token from this inherited descriptor"},
      {{"cmd", "-h"}, 0, "", "  -no_diag\n    \tWith verbose: debug logging only, no diagnostic listener\n"},
      {{"cmd", "-crash_log_dir", "/tmp"}, 2, "", "flag provided but not defined: -crash_log_dir"},
      {{"ping", "--h"}, 0, "", "  -dns string\n    \tDNS server (default \"8.8.8.8\")"},
      {{"ping", "-h"}, 0, "", "  -c int\n    \tCount (default 10)"},
      {{"cmd", "-bogus"}, 2, "", "flag provided but not defined: -bogus"},
      {{"cmd", "-mtu", "abc"}, 2, "", "invalid value \"abc\" for flag -mtu"},
      {{"ping", "-c"}, 2, "", "flag needs an argument: -c"},
  };
  for (auto& c : cases) {
    std::vector<std::string> argv{kCore};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    Child p(argv);
    auto st = p.Wait(10s);
    // Wait yields no value when the time runs out, so this must stop the test before the status is
    // dereferenced.
    ASSERT_TRUE(st);
    EXPECT_EQ(*st, c.status) << c.args.size();
    if (!c.out.empty()) EXPECT_EQ(p.Out(), c.out);
    EXPECT_NE(p.Err().find(c.err), std::string::npos) << p.Err();
  }
}

TEST(Process, CmdModeServesControlPortAndStopsOnInterrupt) {
  auto home = Home();
  Child relay({BinPath("zorvik-relay"), "-listen", "127.0.0.1:7443"});
  // The core is started only once the relay listens, so its first connection attempt can't come
  // too early.
  ASSERT_TRUE(relay.WaitForErr("relay listening"));
  Child core({kCore, "cmd", "-servers", "127.0.0.1:7443", "-token", "tok-xyz-secret", "-http", "h:1", "-protected",
              "1.2.3.4", "-interface", "eth0"});
  // The control port opens some time after the process starts. Until then Control has no value,
  // which the lambda must check before it looks at the text.
  ASSERT_TRUE(Eventually([] {
    auto r = Control(R"({"cmd":"status"})");
    return r && r->starts_with(R"({"status":2,"error":0,)");
  }));
  EXPECT_TRUE(core.WaitForErr("start task: conn pool"));
  // The connection is accepted but gets no reply, and the core keeps running: the status request
  // further down is still answered.
  EXPECT_EQ(*Control(R"({"cmd":"stop"})"), "");
  // Crash logs are the service's to show, to allowed users only.
  EXPECT_EQ(*Control(R"({"cmd":"list_log"})"), "");
  EXPECT_EQ(*Control(R"({"cmd":"read_log","arg":"crash-20261216-010203-000001.log"})"), "");
  // An unexpected arg doesn't spoil a status request. The first 10 characters are exactly the key
  // with its brace, quotes and colon, so the value itself is left open.
  EXPECT_EQ(Control(R"({"cmd":"status","arg":"x"})")->substr(0, 10), R"({"status":)");
  EXPECT_FALSE(Control("", 6060));  // no diagnostic listener without verbose
  core.Signal(SIGINT);
  auto st = core.Wait(15s);
  ASSERT_TRUE(st);
  EXPECT_EQ(*st, 0);
  auto err = core.Err();
  EXPECT_NE(err.find("Received interrupt signal, stopping wrapper..."), std::string::npos);
  EXPECT_NE(err.find("Server all routine exit"), std::string::npos);
  EXPECT_NE(err.find("level=info msg=\"OS Platform: linux\""), std::string::npos);
  // The token was given on the command line above, and must still not show up in the log.
  EXPECT_EQ(err.find("tok-xyz-secret"), std::string::npos);
  // With the process gone the port must refuse connections; an empty reply would fail here.
  EXPECT_FALSE(Control(R"({"cmd":"status"})"));
  relay.Signal(SIGTERM);
}

// A refused core stays up: it goes on answering on both ports until SIGTERM, and then still exits
// with 0.
TEST(Process, RefusalIsReportedOnTheControlPortAndVerboseServesDiagnostics) {
  auto home = Home();
  Child relay({BinPath("zorvik-relay"), "-listen", "127.0.0.1:7444", "-refuse", "1"});
  ASSERT_TRUE(relay.WaitForErr("relay listening"));
  Child core({kCore, "cmd", "-servers", "127.0.0.1:7444", "-verbose"});
  ASSERT_TRUE(Eventually([] {
    auto r = Control(R"({"cmd":"status"})");
    return r && *r == R"({"status":5,"error":1,"data_in":0,"data_out":0})";
  }));
  EXPECT_TRUE(Eventually([] {
    auto r = Control("GET /debug/pprof/goroutine HTTP/1.0\r\nHost: 127.0.0.1:6060\r\n\r\n", 6060);
    return r && r->find("tasks: ") != std::string::npos;
  }));
  // A page whose name was rebound to this address, or a request naming none.
  for (const char* host : {"Host: evil.example:6060\r\n", "Host: 127.0.0.1\r\n", ""}) {
    // Each host entry brings its own line end, so the added one closes the header block; the empty
    // entry leaves a request with no Host line. A reply must come back each time, so the refusal
    // is an HTTP answer and not a closed port.
    auto r = Control(std::string("GET /debug/pprof/goroutine HTTP/1.0\r\n") + host + "\r\n", 6060);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->starts_with("HTTP/1.1 403")) << host << *r;
    EXPECT_EQ(r->find("tasks: "), std::string::npos) << host;
  }
  EXPECT_TRUE(core.WaitForErr("level=debug"));
  core.Signal(SIGTERM);
  auto st = core.Wait(15s);
  ASSERT_TRUE(st);
  EXPECT_EQ(*st, 0);
  EXPECT_NE(core.Err().find("Server already closed"), std::string::npos);
}

// What the service starts for the app's debug switch: debug lines, and no
// diagnostic listener for other users to read the root-run core through.
TEST(Process, VerboseWithoutDiagnosticsLogsDebugAndListensNowhereElse) {
  auto home = Home();
  Child relay({BinPath("zorvik-relay"), "-listen", "127.0.0.1:7446"});
  ASSERT_TRUE(relay.WaitForErr("relay listening"));
  Child core({kCore, "cmd", "-servers", "127.0.0.1:7446", "-token", "t", "-verbose", "-no_diag"});
  ASSERT_TRUE(Eventually([] {
    auto r = Control(R"({"cmd":"status"})");
    return r && r->starts_with(R"({"status":2,)");
  }));
  EXPECT_TRUE(core.WaitForErr("level=debug"));
  // Checked only after the status and the debug line have shown a running core; earlier, a failed
  // connection could just mean that it was still starting.
  EXPECT_FALSE(Control("GET /debug/pprof/ HTTP/1.0\r\nHost: 127.0.0.1:6060\r\n\r\n", 6060));
  core.Signal(SIGTERM);
  ASSERT_TRUE(core.Wait(15s));
}

// A CPU profile lands in a folder of the core's own: a link planted where the
// profile was once written is neither written through nor read back.
TEST(Process, ProfileFollowsNoPlantedLink) {
  auto home = Home();
  Child relay({BinPath("zorvik-relay"), "-listen", "127.0.0.1:7447"});
  ASSERT_TRUE(relay.WaitForErr("relay listening"));
  const std::string victim = home + "/victim";
  { std::ofstream(victim) << "root's file"; }
  ::chmod(victim.c_str(), 0600);
  Child core({kCore, "cmd", "-servers", "127.0.0.1:7447", "-token", "t", "-verbose"});
  // Any answer will do, as this only waits for the diagnostic listener to open.
  ASSERT_TRUE(Eventually([] { return Control("GET /debug/pprof/ HTTP/1.0\r\nHost: 127.0.0.1:6060\r\n\r\n", 6060).has_value(); }));
  // The name holds the core's process id, so the link can be planted only after the start. The
  // unlink that follows clears a leftover of the same name, which would make symlink fail.
  const std::string planted = "/tmp/zorviktun-cpu-" + std::to_string(core.Pid()) + ".prof";
  ::unlink(planted.c_str());
  ASSERT_EQ(::symlink(victim.c_str(), planted.c_str()), 0);
  // Asks for a one-second profile, so Control blocks at least until the core has answered. It also
  // shows that localhost with the port is an accepted Host.
  auto r = Control("GET /debug/pprof/profile?seconds=1 HTTP/1.0\r\nHost: localhost:6060\r\n\r\n", 6060);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->starts_with("HTTP/1.1 200")) << r->substr(0, 200);
  EXPECT_EQ(r->find("root's file"), std::string::npos);
  std::ifstream f(victim);
  // The extra parentheses keep this from being parsed as a function declaration.
  std::string left((std::istreambuf_iterator<char>(f)), {});
  EXPECT_EQ(left, "root's file");
  ::unlink(planted.c_str());
  core.Signal(SIGTERM);
  ASSERT_TRUE(core.Wait(15s));
}

TEST(Process, RefusesAWorkFolderOthersCanWrite) {
  auto home = Home();
  std::string wd = home + "/open";
  mkdir(wd.c_str(), 0777);
  // mkdir applies the umask, so 0777 under a umask of 022 would give 0755 and the folder wouldn't
  // be open to others; chmod sets the bits as given.
  chmod(wd.c_str(), 0777);
  Child core({kCore, "cmd", "-work_dir", wd});
  // No signal is sent: the core has to give up by itself.
  auto st = core.Wait(10s);
  ASSERT_TRUE(st);
  EXPECT_EQ(*st, 1);
  EXPECT_NE(core.Err().find("writable by other users"), std::string::npos);
}

// The token handed over on an inherited pipe reaches the handshake (the relay
// refuses every other token) and never the command line or the log.
TEST(Process, TokenFromAnInheritedDescriptor) {
  auto home = Home();
  Child relay({BinPath("zorvik-relay"), "-listen", "127.0.0.1:7445", "-token", "fd-secret-42"});
  ASSERT_TRUE(relay.WaitForErr("relay listening"));
  // The first two cases differ only in the newline, which must not count as part of the token.
  struct Case {
    std::string written;
    bool accepted;
  } cases[] = {{"fd-secret-42\n", true}, {"fd-secret-42", true}, {"wrong-token", false}};
  for (auto& c : cases) {
    int p[2];
    ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
    ASSERT_EQ(write(p[1], c.written.data(), c.written.size()), ssize_t(c.written.size()));
    // With the last write end closed, the reader meets end of file after the bytes, which matters
    // for the token without a newline.
    close(p[1]);
    Child core({kCore, "cmd", "-servers", "127.0.0.1:7445", "-token_fd", "3", "-verbose"}, {{p[0], 3}});
    close(p[0]);
    if (c.accepted) {
      EXPECT_TRUE(Eventually([&] {
        auto r = Control(R"({"cmd":"status"})");
        return r && r->starts_with(R"({"status":2,"error":0,)");
      })) << c.written;
      EXPECT_TRUE(core.WaitForErr("new kelvra session created")) << core.Err();
    } else {
      EXPECT_TRUE(core.WaitForErr("session Error {Code:4")) << core.Err();
      EXPECT_EQ(core.Err().find("new kelvra session created"), std::string::npos);
    }
    core.Signal(SIGTERM);
    // The next round's core needs the same control port, so this one must be gone first.
    ASSERT_TRUE(core.Wait(15s));
    // Looks for the tail of the token, so a log line that cut off its beginning would be caught
    // too.
    EXPECT_EQ(core.Err().find("secret-42"), std::string::npos);
  }
  // A descriptor that is not open, or one that delivers nothing, stops the run before it starts.
  Child closed({kCore, "cmd", "-servers", "127.0.0.1:7445", "-token_fd", "9"});
  // Comparing with an optional makes a timeout fail the check as well, with nothing to
  // dereference.
  EXPECT_EQ(closed.Wait(10s), std::optional<int>(1));
  EXPECT_NE(closed.Err().find("read token from descriptor 9 failed"), std::string::npos) << closed.Err();
  int p[2];
  ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
  // Closed with nothing written, so the core reads end of file at once.
  close(p[1]);
  Child empty({kCore, "cmd", "-servers", "127.0.0.1:7445", "-token_fd", "3"}, {{p[0], 3}});
  close(p[0]);
  EXPECT_EQ(empty.Wait(10s), std::optional<int>(1));
  EXPECT_NE(empty.Err().find("no token"), std::string::npos) << empty.Err();
  relay.Signal(SIGTERM);
}
