// The local SOCKS5 front and the ping mode, as a person uses them: the built
// programs against the test relay, in a network namespace of the test's own.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <grp.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <asio.hpp>
#include <fstream>
#include <random>

#include "util/process_testing.h"

using namespace zv::testing;
using namespace std::chrono_literals;

namespace {

const std::string kCore = BinPath("zorviktun");

std::string fmt_hex(unsigned char c) {
  const char* d = "0123456789abcdef";
  return {d[c >> 4], d[c & 15]};
}

// Comparing digests keeps a failure message to 64 hex digits instead of megabytes of binary data.
std::string Sha256(const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned i = 0; i < n; ++i) hex += fmt_hex(md[i]);
  return hex;
}

}  // namespace

namespace {

// A loopback HTTP/1.0 server answering every request with one body.
class WebServer {
 public:
  // Port 0 lets the system pick a free port, which Port() then reports. The accept loop has a
  // thread of its own and gives each connection another, so a slow client does not hold up the
  // next.
  explicit WebServer(std::string body) : body_(std::move(body)), acc_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    th_ = std::thread([this] {
      for (;;) {
        std::error_code ec;
        auto s = acc_.accept(ec);
        if (ec) return;
        std::thread([this, s = std::move(s)]() mutable {
          asio::streambuf req;
          std::error_code e;
          // The request is read up to its blank line and otherwise ignored, so any path gets the
          // same body.
          asio::read_until(s, req, "\r\n\r\n", e);
          // Content-Length lets curl notice a body that was cut short and fail.
          std::string head = "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(body_.size()) + "\r\n\r\n";
          asio::write(s, asio::buffer(head), e);
          asio::write(s, asio::buffer(body_), e);
        }).detach();
      }
    });
  }
  // Shutting down the listening socket wakes the blocked accept with an error, which ends the loop
  // so that the join returns. The connection threads are detached and use body_, so clients must
  // have finished by now.
  ~WebServer() {
    ::shutdown(acc_.native_handle(), SHUT_RDWR);
    th_.join();
  }
  uint16_t Port() const { return acc_.local_endpoint().port(); }

 private:
  std::string body_;
  // Declared before acc_, which is built on it and has to be destroyed first.
  asio::io_context io_;
  asio::ip::tcp::acceptor acc_;
  std::thread th_;
};

// Points HOME at a new empty directory, so a program started afterwards does not pick up the
// .tun.rc of whoever runs the tests. It has to be called before the Child is created.
std::string Home() {
  char tmpl[] = "/tmp/zv-home-XXXXXX";
  std::string h = mkdtemp(tmpl);
  setenv("HOME", h.c_str(), 1);
  return h;
}

std::string RandomBody(std::size_t n) {
  // The fixed seed gives the same bytes on every run, so a failure can be repeated.
  std::mt19937 g(42);
  std::string s(n, '\0');
  for (auto& c : s) c = char(g());
  return s;
}

}  // namespace

TEST(Front, CurlThroughTheTunnelGetsTheWholeFileAndNamesResolveRemotely) {
  Home();
  // 24 << 20 is 25,165,824 bytes, far more than one read or one buffer carries.
  const std::string body = RandomBody(24 << 20);
  WebServer web(body);
  Child relay({BinPath("zorvik-relay"), "-listen", "127.0.0.1:7451"});
  ASSERT_TRUE(relay.WaitForErr("relay listening"));
  Child core({kCore, "cmd", "-socks5", "127.0.0.1:1080", "-servers", "127.0.0.1:7451", "-token", "front-tok",
              "-verbose"});
  ASSERT_TRUE(core.WaitForErr("start pkt4relay with socks5 server on 127.0.0.1:1080"));
  // Both lines are awaited before curl starts: the first shows the local port is up, this one that
  // a session exists to carry the flow.
  ASSERT_TRUE(core.WaitForErr("new kelvra session created"));
  // "localhost" goes to the relay unresolved and is resolved there.
  std::string out = "/tmp/zv-front-" + std::to_string(getpid());
  Child curl({"/usr/bin/curl", "-sS", "--max-time", "60", "--socks5-hostname", "127.0.0.1:1080", "-o", out,
              "http://localhost:" + std::to_string(web.Port()) + "/big"});
  // Longer than curl's own limit of 60 s, so a stalled transfer ends with curl's error text rather
  // than a bare timeout here.
  auto st = curl.Wait(90s);
  ASSERT_TRUE(st);
  ASSERT_EQ(*st, 0) << curl.Err();
  std::ifstream f(out, std::ios::binary);
  std::string got((std::istreambuf_iterator<char>(f)), {});
  std::remove(out.c_str());
  EXPECT_EQ(got.size(), body.size());
  EXPECT_EQ(Sha256(got), Sha256(body));
  // The log has to show the name, not an address, which proves the core passed it on unresolved.
  EXPECT_TRUE(core.WaitForErr("DialContext: tcp localhost:" + std::to_string(web.Port())));
  EXPECT_TRUE(core.WaitForErr("new conn to DOMAIN:tcp:localhost:"));
  core.Signal(SIGINT);
  ASSERT_TRUE(core.Wait(20s));
  EXPECT_NE(core.Err().find("SOCKS5 server stopped"), std::string::npos);
  // The token was given on the command line and must not reach the log, even in verbose mode.
  EXPECT_EQ(core.Err().find("front-tok"), std::string::npos);
}

TEST(Front, ConnectWhileNotConnectedGetsHostUnreachable) {
  Home();
  // Nothing listens on the server address: the pool keeps retrying (status 6).
  // A flow waits (bounded, 15 s) for a session that may still come, then fails.
  Child core({kCore, "cmd", "-socks5", "127.0.0.1:1081", "-servers", "127.0.0.1:7459"});
  // Waiting for the first failed session makes sure curl arrives while there is none.
  ASSERT_TRUE(core.WaitForErr("NewKelvraSession Error: ErrorUnreachable"));
  // 40 s leaves room for the core's 15 s wait, so curl sees the SOCKS5 refusal and not its own
  // timeout.
  Child curl({"/usr/bin/curl", "-sS", "--max-time", "40", "--socks5-hostname", "127.0.0.1:1081", "http://example/"});
  auto st = curl.Wait(50s);
  ASSERT_TRUE(st);
  EXPECT_NE(*st, 0);
  // curl shows the SOCKS5 reply code: 4, host unreachable.
  EXPECT_NE(curl.Err().find("(4)"), std::string::npos) << curl.Err();
  core.Signal(SIGINT);
  ASSERT_TRUE(core.Wait(20s));
}

TEST(Ping, ProbesThroughTheRelayWithTheTokenFromTheHomeFile) {
  auto home = Home();
  // The blanks and the newline check that the token is trimmed, since the relay expects exactly
  // "ping-secret". The temporary stream closes at the end of the statement, so the file is
  // complete before ping starts.
  std::ofstream(home + "/.tun.rc") << "  ping-secret\n";
  // Port 53 is fixed because ping mode appends ":53" to the -dns value.
  Child dnsd({BinPath("zorvik-dnsserver"), "-listen", "127.0.0.1:53", "-a", "www.baidu.com=1.2.3.4"});
  // This server announces itself on standard output, so the test polls for the word, up to 200
  // times 20 ms, about 4 s.
  ASSERT_TRUE([&] {
    for (int i = 0; i < 200 && dnsd.Out().find("listening") == std::string::npos; ++i) std::this_thread::sleep_for(20ms);
    return dnsd.Out().find("listening") != std::string::npos;
  }());
  Child relay({BinPath("zorvik-relay"), "-listen", "127.0.0.1:7452", "-token", "ping-secret"});
  ASSERT_TRUE(relay.WaitForErr("relay listening"));
  Child ping({kCore, "ping", "-r", "127.0.0.1:7452", "-c", "3", "-dns", "127.0.0.1"});
  auto st = ping.Wait(60s);
  ASSERT_TRUE(st);
  EXPECT_EQ(*st, 0);
  auto err = ping.Err();
  // Ping mode returns 0 and prints an average even when probes fail, so the line of each probe,
  // numbered from 0, is what proves the round trips.
  for (int i = 0; i < 3; ++i)
    EXPECT_NE(err.find("(" + std::to_string(i) + ")DNS Ping 127.0.0.1:7452 completed in "), std::string::npos) << err;
  EXPECT_NE(err.find("Average delay: "), std::string::npos);
  EXPECT_EQ(err.find("ping-secret"), std::string::npos);
}

TEST(Ping, RefusesBadArguments) {
  auto home = Home();
  // The rows follow the order of the checks in PingMain: server, count, then token. The last one
  // gives no token and relies on the empty home directory.
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"ping", "-c", "3"}, "Server is required"},
      {{"ping", "-r", "127.0.0.1:1", "-c", "0", "-t", "x"}, "Count must be at least 1"},
      {{"ping", "-r", "127.0.0.1:1"}, "Failed to read .tun.rc file"},
  };
  for (auto& c : cases) {
    std::vector<std::string> argv{kCore};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    Child p(argv);
    auto st = p.Wait(20s);
    ASSERT_TRUE(st);
    EXPECT_EQ(*st, 1);
    EXPECT_NE(p.Err().find(c.err), std::string::npos) << p.Err();
  }
}

namespace {

// Runs `hold` in a child process as uid/gid 65534, with the descriptor limit
// raised first; returns the child's pid and the read end of a pipe that gets
// one byte once `hold` is done setting up. The child lives until `release`
// (the write end it also gets) is closed by the parent.
struct OtherUser {
  pid_t pid = -1;
  int ready = -1, release = -1;
};

template <typename Hold>
OtherUser AsOtherUser(Hold hold) {
  int r[2], w[2];
  if (::pipe(r) != 0 || ::pipe(w) != 0) std::abort();
  OtherUser u;
  u.pid = ::fork();
  // The child first closes its copies of the parent's pipe ends. If it kept the write end of the
  // release pipe, its final read would never see the end of the stream.
  if (u.pid == 0) {
    ::close(r[0]);
    ::close(w[1]);
    rlimit lim{};
    ::getrlimit(RLIMIT_NOFILE, &lim);
    // The soft limit is commonly 1,024 descriptors, too few for the 1,100 connections `hold`
    // opens.
    lim.rlim_cur = lim.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &lim);
    // Groups and gid are dropped before the uid, because after setuid the process no longer has
    // the right to change them. Leaving through _exit keeps the child from running the test
    // program's exit handlers.
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    hold();
    (void)!::write(r[1], "x", 1);
    char c;
    (void)!::read(w[0], &c, 1);  // until the parent lets go
    ::_exit(0);
  }
  ::close(r[1]);
  ::close(w[0]);
  // The parent has closed its own write end of this pipe, so a child that dies during setup gives
  // a read of 0 instead of a hang.
  u.ready = r[0];
  u.release = w[1];
  return u;
}

// Asks the control port for the status. nullopt means the connection was refused, an empty string
// that it was closed without an answer.
std::optional<std::string> ControlStatus() {
  asio::io_context io;
  asio::ip::tcp::socket s(io);
  std::error_code ec;
  s.connect({asio::ip::make_address("127.0.0.1"), 5433}, ec);
  if (ec) return std::nullopt;
  asio::write(s, asio::buffer(std::string(R"({"cmd":"status"})")), ec);
  std::string out;
  std::array<char, 256> b;
  for (;;) {
    auto n = s.read_some(asio::buffer(b), ec);
    if (ec) break;
    out.append(b.data(), n);
  }
  return out;
}

}  // namespace

// Another local user holding 1,100 idle control connections (more than the
// core's default descriptor limit) neither keeps root's status requests from
// being answered nor uses up the descriptors the tunnel's own dials need; once
// released, the port still answers.
TEST(Front, ControlConnectionsHeldByAnotherUserStarveNeitherStatusNorFlows) {
  Home();
  const std::string body = RandomBody(1 << 20);
  WebServer web(body);
  Child relay({BinPath("zorvik-relay"), "-listen", "127.0.0.1:7452"});
  ASSERT_TRUE(relay.WaitForErr("relay listening"));
  Child core({kCore, "cmd", "-socks5", "127.0.0.1:1082", "-servers", "127.0.0.1:7452", "-token", "t"});
  bool up = false;
  // Polls for a connected status up to 500 times with 20 ms between tries, at least 10 s in all.
  // The prefix is compared because the traffic counters after it vary.
  for (int i = 0; i < 500 && !up; ++i) {
    auto s = ControlStatus();
    up = s && s->starts_with(R"({"status":2,)");
    if (!up) std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(up) << core.Err();

  // The descriptors are deliberately left open, so the connections last on this side until the
  // child exits. Exit code 4 marks a connection that could not be made.
  auto holder = AsOtherUser([] {
    for (int i = 0; i < 1100; ++i) {
      int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(5433);
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ::_exit(4);
    }
  });
  char c;
  // The byte arrives after all 1,100 connects have succeeded, so the checks below run under the
  // full load.
  ASSERT_EQ(::read(holder.ready, &c, 1), 1) << "the other user could not open its connections";

  for (int i = 0; i < 5; ++i) {
    auto s = ControlStatus();
    ASSERT_TRUE(s);
    EXPECT_TRUE(s->starts_with(R"({"status":2,)")) << *s;
  }
  // This flow makes the core open new sockets while the connections are held, which would fail if
  // they had used up its descriptors.
  std::string out = "/tmp/zv-front-held-" + std::to_string(getpid());
  Child curl({"/usr/bin/curl", "-sS", "--max-time", "30", "--socks5-hostname", "127.0.0.1:1082", "-o", out,
              "http://localhost:" + std::to_string(web.Port()) + "/f"});
  auto st = curl.Wait(40s);
  ASSERT_TRUE(st);
  EXPECT_EQ(*st, 0) << curl.Err();
  std::ifstream f(out, std::ios::binary);
  std::string got((std::istreambuf_iterator<char>(f)), {});
  std::remove(out.c_str());
  EXPECT_EQ(Sha256(got), Sha256(body));

  ::close(holder.release);
  int wst = 0;
  // Closing the release pipe is what lets the child exit; without it this wait would block for
  // good.
  ASSERT_EQ(::waitpid(holder.pid, &wst, 0), holder.pid);
  EXPECT_TRUE(WIFEXITED(wst) && WEXITSTATUS(wst) == 0) << wst;
  ::close(holder.ready);
  // Asked once more after the child's exit has closed its connections, to show that the port
  // recovered.
  auto s = ControlStatus();
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->starts_with(R"({"status":2,)")) << *s;
  // This is the system's text for EMFILE. A core that ran out and later recovered would pass the
  // checks above but still leave it in the log.
  EXPECT_EQ(core.Err().find("Too many open files"), std::string::npos) << core.Err().substr(0, 4000);
  core.Signal(SIGINT);
  ASSERT_TRUE(core.Wait(20s));
}
