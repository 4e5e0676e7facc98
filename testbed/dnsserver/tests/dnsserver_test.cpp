// The test DNS server: argument parsing, the answers as a table, and the real
// program answering over loopback UDP.
#include "dnsserver.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "dns/message.h"

using namespace zv;
using namespace zv::testbed;

namespace {

// A query written out byte by byte, as a program would send it (RD set, class IN).
std::vector<uint8_t> Query(const std::string& name, uint16_t type, uint16_t id,
                           uint8_t opcode = dns::kOpcodeQuery) {
  // The header has the ID high byte first, the opcode in bits 3 to 6 with RD in bit 0, and a
  // question count of one. ID 0x1234 gives 0x12, 0x34.
  std::vector<uint8_t> q = {
      uint8_t(id >> 8), uint8_t(id), uint8_t(opcode << 3 | 0x01), 0, 0, 1, 0, 0, 0, 0, 0, 0};
  std::size_t start = 0;
  // Writes each label as a length byte and its text: "a.test." becomes 1, "a", 4, "test". With a
  // trailing dot, start reaches the end and the loop stops, so names with and without it encode
  // alike.
  while (start < name.size()) {
    std::size_t dot = name.find('.', start);
    if (dot == std::string::npos) dot = name.size();
    q.push_back(uint8_t(dot - start));
    q.insert(q.end(), name.begin() + long(start), name.begin() + long(dot));
    start = dot + 1;
  }
  // The zero byte is the root label that ends the name; the type and class 1 (IN) follow.
  q.insert(q.end(), {0, uint8_t(type >> 8), uint8_t(type), 0, 1});
  return q;
}

// The parts of a reply that the tests compare, flattened from the message.
struct Parsed {
  uint16_t id = 0;
  bool qr = false, rd = false;
  // No real reply has -1, so a reply that failed to parse cannot match an expected code.
  int rcode = -1;
  int questions = 0;
  std::vector<std::string> answers;  // "a.b.c.d"
};

Parsed ParseResponse(const std::vector<uint8_t>& wire) {
  Parsed p;
  auto m = dns::Message::Parse(wire);
  // EXPECT is used because ASSERT needs a function returning void. The streamed text is evaluated
  // only on failure, so error() is not called on a parsed message.
  EXPECT_TRUE(m) << m.error().msg;
  if (!m) return p;
  p.id = m->Id();
  p.qr = m->IsResponse();
  p.rd = m->RecursionDesired();
  p.rcode = m->Rcode();
  p.questions = int(m->QuestionCount());
  for (const auto& rr : m->Records(dns::Section::kAnswer)) {
    EXPECT_EQ(rr.type, dns::kTypeA);
    EXPECT_EQ(rr.rdata.size(), 4u);
    // The four index reads below need exactly four bytes; a record of another size is reported
    // above and left out.
    if (rr.rdata.size() != 4) continue;
    p.answers.push_back(std::to_string(rr.rdata[0]) + "." + std::to_string(rr.rdata[1]) + "." +
                        std::to_string(rr.rdata[2]) + "." + std::to_string(rr.rdata[3]));
  }
  return p;
}

// Builds the zone through the real parser. "a.test" and "A.Test." must fall together under one key
// with two addresses, which the first answer case then depends on.
DnsZone TestZone() {
  std::string err;
  auto cfg = ParseDnsServerArgs(
      {"-a", "a.test=1.2.3.4", "-a", "A.Test.=5.6.7.8", "-a", "b.test=9.9.9.9"}, &err);
  EXPECT_TRUE(cfg) << err;
  return cfg ? cfg->zone : DnsZone{};
}

}  // namespace

// Checks the defaults, one full set of flags, and one case for each way an argument is refused.
TEST(DnsServerArgs, Table) {
  struct Case {
    std::vector<std::string> args;
    bool ok;
    std::string listen;
    uint32_t ttl;
  } cases[] = {
      {{}, true, "127.0.0.1:5353", 60},
      {{"-listen", "127.0.0.1:0", "-ttl", "5", "-a", "x.test=10.0.0.1"}, true, "127.0.0.1:0", 5},
      {{"-a", "x.test"}, false, "", 0},
      {{"-a", "=1.2.3.4"}, false, "", 0},
      {{"-a", "x.test=1.2.3"}, false, "", 0},
      {{"-ttl", "soon"}, false, "", 0},
      {{"-listen"}, false, "", 0},
      {{"-bogus", "1"}, false, "", 0},
  };
  for (auto& c : cases) {
    std::string err;
    auto cfg = ParseDnsServerArgs(c.args, &err);
    // The empty argument list is a case too, so args[0] is read only when there is one.
    EXPECT_EQ(bool(cfg), c.ok) << (c.args.empty() ? "" : c.args[0]) << " " << err;
    if (!cfg) {
      // A refusal must come with an explanation. The continue then keeps the checks below from
      // reading an absent config.
      EXPECT_FALSE(err.empty());
      continue;
    }
    EXPECT_EQ(cfg->listen, c.listen);
    EXPECT_EQ(cfg->zone.ttl, c.ttl);
  }
}

// Runs the answer function directly, without sockets, first over well-formed queries and then over
// input that must be refused or ignored.
TEST(DnsServerAnswers, Table) {
  const DnsZone zone = TestZone();
  struct Case {
    const char* name;
    std::vector<uint8_t> query;
    int rcode;
    std::vector<std::string> answers;
  } cases[] = {
      {"known name, two addresses",
       Query("a.test.", dns::kTypeA, 0x1234),
       dns::kRcodeNoError,
       {"1.2.3.4", "5.6.7.8"}},
      {"case does not matter", Query("B.TEST", dns::kTypeA, 7), dns::kRcodeNoError, {"9.9.9.9"}},
      {"known name, other type", Query("a.test.", dns::kTypeAAAA, 8), dns::kRcodeNoError, {}},
      {"unknown name", Query("c.test.", dns::kTypeA, 9), dns::kRcodeNXDomain, {}},
  };
  for (auto& c : cases) {
    auto r = AnswerDnsQuery(zone, c.query);
    // ASSERT, not EXPECT, because the next line dereferences r.
    ASSERT_TRUE(r) << c.name;
    auto p = ParseResponse(*r);
    // The expected ID is rebuilt from the query's first two bytes: 0x12 and 0x34 give 0x1234.
    EXPECT_EQ(p.id, (c.query[0] << 8) | c.query[1]) << c.name;
    EXPECT_TRUE(p.qr) << c.name;
    EXPECT_TRUE(p.rd) << c.name;
    EXPECT_EQ(p.questions, 1) << c.name;
    EXPECT_EQ(p.rcode, c.rcode) << c.name;
    // The comparison includes order, so addresses must come back in the order they were
    // configured.
    EXPECT_EQ(p.answers, c.answers) << c.name;
  }

  // Not a query: no answer for short bytes or a response; FORMERR for garbage; NOTIMP for NOTIFY.
  EXPECT_FALSE(AnswerDnsQuery(zone, std::vector<uint8_t>{1, 2, 3}));
  // A genuine answer from the server serves as the input that has its response bit set.
  auto resp = *AnswerDnsQuery(zone, Query("a.test.", dns::kTypeA, 1));
  EXPECT_FALSE(AnswerDnsQuery(zone, resp));
  // The header is complete and marked as a query, but it announces five questions and then breaks
  // off inside a label of length 3. Parsing fails, yet the ID can still be echoed.
  std::vector<uint8_t> garbage = {0xab, 0xcd, 0x01, 0x00, 0x00, 0x05, 0, 0, 0, 0, 0, 0, 3, 'a'};
  auto fe = AnswerDnsQuery(zone, garbage);
  ASSERT_TRUE(fe);
  ASSERT_EQ(fe->size(), 12u);
  EXPECT_EQ((*fe)[0], 0xab);
  EXPECT_EQ((*fe)[1], 0xcd);
  // The low four bits of byte 3 are the response code; the mask drops RA, which the server sets in
  // the same byte.
  EXPECT_EQ((*fe)[3] & 0x0f, dns::kRcodeFormErr);
  auto ni = AnswerDnsQuery(zone, Query("a.test.", dns::kTypeA, 2, dns::kOpcodeNotify));
  ASSERT_TRUE(ni);
  EXPECT_EQ((*ni)[3] & 0x0f, dns::kRcodeNotImp);
}

// Starts the real program on a free port, learns the port from its output, queries it over UDP and
// checks that SIGTERM ends it with status 0.
TEST(DnsServerProgram, AnswersOverLoopbackAndStopsOnSigterm) {
  const char* dir = std::getenv("ZV_BIN_DIR");
  // Without ZV_BIN_DIR the path is worked out from the test binary: /b/tests/t leads to
  // /b/bin/zorvik-dnsserver.
  std::string bin =
      dir ? std::string(dir) + "/zorvik-dnsserver"
          : (std::filesystem::canonical("/proc/self/exe").parent_path().parent_path() /
             "bin/zorvik-dnsserver")
                .string();
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The child's stdout becomes the write end of the pipe, which is where the ready line arrives.
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addclose(&fa, out[0]);
  std::vector<std::string> args = {bin,    "-listen", "127.0.0.1:0", "-a", "ping.test=127.0.0.9",
                                   "-ttl", "30"};
  // The pointers refer to the strings in args, so args must not change before the spawn. The list
  // has to end in a null pointer.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, bin.c_str(), &fa, nullptr, argv.data(), environ), 0) << bin;
  posix_spawn_file_actions_destroy(&fa);
  // The parent gives up its write end so that a child that dies early shows up as end of file
  // instead of a wait for the timeout.
  close(out[1]);

  // "listening on 127.0.0.1:<port>"
  std::string line;
  pollfd pfd{out[0], POLLIN, 0};
  // The line may arrive in pieces, so reading goes on until a newline, end of file, or 10 s
  // without data. The prefix check below then reports an incomplete line.
  while (line.find('\n') == std::string::npos && poll(&pfd, 1, 10000) > 0) {
    char buf[256];
    ssize_t n = read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    line.append(buf, size_t(n));
  }
  // The server prints nothing to stdout after its ready line, so closing the read end does not
  // disturb it.
  close(out[0]);
  const std::string prefix = "listening on 127.0.0.1:";
  ASSERT_EQ(line.rfind(prefix, 0), 0u) << line;
  // stoi stops at the newline that ends the line.
  int port = std::stoi(line.substr(prefix.size()));

  int s = socket(AF_INET, SOCK_DGRAM, 0);
  // Bounds each recv to 10 s, so a lost reply fails the test instead of hanging it.
  timeval tv{10, 0};
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(uint16_t(port));
  inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  // One query is outstanding at a time, so both can use the same ID and socket.
  for (auto [name, rcode, want] :
       {std::tuple{"ping.test.", dns::kRcodeNoError, std::vector<std::string>{"127.0.0.9"}},
        std::tuple{"other.test.", dns::kRcodeNXDomain, std::vector<std::string>{}}}) {
    auto q = Query(name, dns::kTypeA, 0x4242);
    ASSERT_EQ(sendto(s, q.data(), q.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
              ssize_t(q.size()));
    std::vector<uint8_t> buf(4096);
    ssize_t n = recv(s, buf.data(), buf.size(), 0);
    ASSERT_GT(n, 0) << name;
    buf.resize(size_t(n));
    auto p = ParseResponse(buf);
    EXPECT_EQ(p.id, 0x4242);
    EXPECT_EQ(p.rcode, rcode) << name;
    EXPECT_EQ(p.answers, want) << name;
  }
  close(s);

  // The signal interrupts the server's blocking receive; its loop then ends and main returns 0.
  kill(pid, SIGTERM);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // Tells a normal return from death by the signal itself, which would mean that the handler was
  // not in place.
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}
