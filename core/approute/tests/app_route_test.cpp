/*
 * Checks that the path list parser refuses malformed entries, that the two modes decide which
 * programs go direct, and that FlowOwners names the executable behind a socket. The owner tests
 * work on real loopback sockets: Listener supplies the far end, Open makes the near end and
 * reports its source port, and Flow packs both ports into the lookup key. Expected names go
 * through RealPath first, since a link and its target would otherwise compare unequal.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "approute/app_route.h"

namespace zv::approute {
namespace {

std::string RealPath(const char* p) {
  char buf[PATH_MAX];
  return ::realpath(p, buf) ? std::string(buf) : std::string(p);
}

TEST(AppRouteList, ParsesPathsAndRefusesEverythingElse) {
  // The blank line yields no entry, and the space in the second path is part of it.
  auto ok = ParseList("/usr/bin/a\n\n/opt/b c/d\n");
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, (std::vector<std::string>{"/usr/bin/a", "/opt/b c/d"}));
  EXPECT_TRUE(ParseList("")->empty());
  // Each text breaks one rule and the message must name that rule, so a refusal for another reason
  // fails too. The last text is a slash plus kMaxPathLength letters, one character over.
  struct Case {
    std::string text;
    const char* why;
  } bad[] = {
      {"usr/bin/a", "not an absolute path"},
      {"/usr/bin/a\x01", "control character"},
      {"/usr/bin/a\r", "control character"},
      {"/" + std::string(kMaxPathLength, 'a'), "too long"},
  };
  for (const auto& c : bad) {
    auto r = ParseList(c.text);
    ASSERT_FALSE(r) << c.why;
    EXPECT_NE(r.error().msg.find(c.why), std::string::npos) << r.error().msg;
  }
  std::string many;
  // Counting up to and including kMaxPrograms gives one entry too many; the number in each path
  // keeps them distinct.
  for (std::size_t i = 0; i <= kMaxPrograms; ++i) many += "/p" + std::to_string(i) + "\n";
  EXPECT_FALSE(ParseList(many));
  EXPECT_EQ(ParseMode("bypass").value(), Mode::kBypass);
  EXPECT_EQ(ParseMode("only").value(), Mode::kOnly);
  EXPECT_FALSE(ParseMode("Bypass"));
}

TEST(AppRouteRules, ModesListAndUnknownOwner) {
  AppRoute bypass(Mode::kBypass, {"/usr/bin/listed"});
  AppRoute only(Mode::kOnly, {"/usr/bin/listed"});
  // An empty program stands for an owner that was not found. It is not direct in either mode, so
  // kOnly treats it unlike an unlisted program.
  struct Case {
    const AppRoute* rules;
    std::string program;
    bool direct;
  } cases[] = {
      {&bypass, "/usr/bin/listed", true},  {&bypass, "/usr/bin/other", false}, {&bypass, "", false},
      {&only, "/usr/bin/listed", false},   {&only, "/usr/bin/other", true},    {&only, "", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.rules->DirectFor(c.program), c.direct)
        << (c.rules == &bypass ? "bypass " : "only ") << (c.program.empty() ? "(not found)" : c.program);
  // A listed link matches the program it leads to.
  AppRoute link(Mode::kBypass, {"/proc/self/exe"});
  EXPECT_TRUE(link.Listed(RealPath("/proc/self/exe")));
}

// A listening socket on loopback and a way to connect to it.
struct Listener {
  int fd = -1;
  uint16_t port = 0;
  Listener(int type) {
    // Close-on-exec keeps the listener out of the program that a forked child execs.
    fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // Nothing calls accept: finished connections wait in this queue, which has room for the 16
    // that FourThreadsAskAtOnce opens.
    if (type == SOCK_STREAM) ::listen(fd, 16);
    socklen_t l = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &l);
    port = ntohs(a.sin_port);
  }
  ~Listener() { ::close(fd); }
};

// A socket of this process: bound to loopback, connected (or not) to the listener.
int Open(int type, uint16_t port, bool connect, uint16_t* sport) {
  // No close-on-exec flag here, because one test needs the socket to survive exec in a child. The
  // caller closes the returned descriptor.
  int fd = ::socket(AF_INET, type, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // The same struct now names the listener; getsockname later overwrites it with this socket's own
  // address, whose port goes to sport.
  a.sin_port = htons(port);
  if (connect) {
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  }
  socklen_t l = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &l);
  *sport = ntohs(a.sin_port);
  return fd;
}

FlowAddrs Flow(bool tcp, uint16_t sport, uint16_t dport) {
  auto lo = asio::ip::make_address("127.0.0.1");
  return FlowAddrs{tcp, lo, sport, lo, dport};
}

TEST(FlowOwner, FindsTheProgramHoldingEachKindOfSocket) {
  const std::string self = RealPath("/proc/self/exe");
  FlowOwners owners;
  Listener tcp(SOCK_STREAM), udp(SOCK_DGRAM);
  struct Case {
    const char* what;
    int type;
    uint16_t port;
    bool connect;
  } cases[] = {
      {"tcp", SOCK_STREAM, tcp.port, true},
      {"connected udp", SOCK_DGRAM, udp.port, true},
      {"unconnected udp", SOCK_DGRAM, udp.port, false},
  };
  for (const auto& c : cases) {
    uint16_t sport = 0;
    int fd = Open(c.type, c.port, c.connect, &sport);
    auto p = owners.ProgramOf(Flow(c.type == SOCK_STREAM, sport, c.port));
    ASSERT_TRUE(p) << c.what << ": " << p.error().msg;
    EXPECT_EQ(*p, self) << c.what;
    ::close(fd);
  }
  // No socket with those addresses: no owner, never a guess.
  EXPECT_FALSE(owners.ProgramOf(Flow(true, 1, tcp.port)));
  EXPECT_FALSE(owners.ProgramOf(Flow(false, 1, udp.port)));
}

// The socket handed to another program (a child that execs it) is that
// program's, though this process opened it and is a recent owner.
TEST(FlowOwner, ASocketHeldByAnotherProgramNamesThatProgram) {
  FlowOwners owners;
  Listener tcp(SOCK_STREAM);
  uint16_t warm = 0;
  int mine = Open(SOCK_STREAM, tcp.port, true, &warm);
  ASSERT_TRUE(owners.ProgramOf(Flow(true, warm, tcp.port)));  // this process is now a recent owner
  uint16_t sport = 0;
  int fd = Open(SOCK_STREAM, tcp.port, true, &sport);
  pid_t child = ::fork();
  if (child == 0) {
    ::execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ASSERT_GT(child, 0);
  ::close(fd);  // only the child holds it now
  // The child may still be this program for a moment, before its exec.
  const std::string sleep = RealPath("/bin/sleep");
  std::string got;
  // Polls for at most 500 rounds of 5 ms, about 2.5 seconds of sleep; a failed lookup counts as an
  // empty name and is tried again.
  for (int i = 0; i < 500 && got != sleep; ++i) {
    auto p = owners.ProgramOf(Flow(true, sport, tcp.port));
    got = p ? *p : "";
    if (got != sleep) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(got, sleep);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ::close(mine);
}

// Flow threads ask at once; answers stay right and nothing races (run it
// under the sanitizers too).
TEST(FlowOwner, FourThreadsAskAtOnce) {
  const std::string self = RealPath("/proc/self/exe");
  FlowOwners owners;
  Listener tcp(SOCK_STREAM);
  std::vector<int> fds;
  std::vector<uint16_t> ports;
  for (int i = 0; i < 16; ++i) {
    uint16_t sport = 0;
    fds.push_back(Open(SOCK_STREAM, tcp.port, true, &sport));
    ports.push_back(sport);
  }
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  // t is captured by value because the loop goes on changing it. Thread 1 takes ports 1, 5, 9 and
  // 13, so 4 threads, 25 rounds and 4 ports make 400 lookups.
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int round = 0; round < 25; ++round)
        for (std::size_t i = t; i < ports.size(); i += 4) {
          auto p = owners.ProgramOf(Flow(true, ports[i], tcp.port));
          if (!p || *p != self) wrong.fetch_add(1);
        }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  for (int fd : fds) ::close(fd);
}

}  // namespace
}  // namespace zv::approute
