// The test DNS server: argument parsing, the answers as a table, and the real
// program answering over loopback UDP.
#include "dnsserver.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ldns/ldns.h>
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

using namespace zv::testbed;

namespace {

std::vector<uint8_t> Query(const char* name, ldns_rr_type type, uint16_t id,
                           ldns_pkt_opcode opcode = LDNS_PACKET_QUERY) {
  ldns_rdf* dname = ldns_dname_new_frm_str(name);
  ldns_pkt* q = ldns_pkt_query_new(dname, type, LDNS_RR_CLASS_IN, LDNS_RD);
  ldns_pkt_set_id(q, id);
  ldns_pkt_set_opcode(q, opcode);
  uint8_t* wire = nullptr;
  size_t size = 0;
  EXPECT_EQ(ldns_pkt2wire(&wire, q, &size), LDNS_STATUS_OK);
  std::vector<uint8_t> out(wire, wire + size);
  std::free(wire);
  ldns_pkt_free(q);
  return out;
}

struct Parsed {
  uint16_t id = 0;
  bool qr = false, rd = false;
  int rcode = -1;
  int questions = 0;
  std::vector<std::string> answers;  // "a.b.c.d"
};

Parsed ParseResponse(const std::vector<uint8_t>& wire) {
  Parsed p;
  ldns_pkt* pkt = nullptr;
  EXPECT_EQ(ldns_wire2pkt(&pkt, wire.data(), wire.size()), LDNS_STATUS_OK);
  if (!pkt) return p;
  p.id = ldns_pkt_id(pkt);
  p.qr = ldns_pkt_qr(pkt);
  p.rd = ldns_pkt_rd(pkt);
  p.rcode = ldns_pkt_get_rcode(pkt);
  p.questions = ldns_pkt_qdcount(pkt);
  ldns_rr_list* ans = ldns_pkt_answer(pkt);
  for (size_t i = 0; ans && i < ldns_rr_list_rr_count(ans); ++i) {
    ldns_rr* rr = ldns_rr_list_rr(ans, i);
    EXPECT_EQ(ldns_rr_get_type(rr), LDNS_RR_TYPE_A);
    char* s = ldns_rdf2str(ldns_rr_rdf(rr, 0));
    p.answers.emplace_back(s);
    std::free(s);
  }
  ldns_pkt_free(pkt);
  return p;
}

DnsZone TestZone() {
  std::string err;
  auto cfg = ParseDnsServerArgs(
      {"-a", "a.test=1.2.3.4", "-a", "A.Test.=5.6.7.8", "-a", "b.test=9.9.9.9"}, &err);
  EXPECT_TRUE(cfg) << err;
  return cfg ? cfg->zone : DnsZone{};
}

}  // namespace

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
    EXPECT_EQ(bool(cfg), c.ok) << (c.args.empty() ? "" : c.args[0]) << " " << err;
    if (!cfg) {
      EXPECT_FALSE(err.empty());
      continue;
    }
    EXPECT_EQ(cfg->listen, c.listen);
    EXPECT_EQ(cfg->zone.ttl, c.ttl);
  }
}

TEST(DnsServerAnswers, Table) {
  const DnsZone zone = TestZone();
  struct Case {
    const char* name;
    std::vector<uint8_t> query;
    int rcode;
    std::vector<std::string> answers;
  } cases[] = {
      {"known name, two addresses",
       Query("a.test.", LDNS_RR_TYPE_A, 0x1234),
       LDNS_RCODE_NOERROR,
       {"1.2.3.4", "5.6.7.8"}},
      {"case does not matter", Query("B.TEST", LDNS_RR_TYPE_A, 7), LDNS_RCODE_NOERROR, {"9.9.9.9"}},
      {"known name, other type", Query("a.test.", LDNS_RR_TYPE_AAAA, 8), LDNS_RCODE_NOERROR, {}},
      {"unknown name", Query("c.test.", LDNS_RR_TYPE_A, 9), LDNS_RCODE_NXDOMAIN, {}},
  };
  for (auto& c : cases) {
    auto r = AnswerDnsQuery(zone, c.query);
    ASSERT_TRUE(r) << c.name;
    auto p = ParseResponse(*r);
    EXPECT_EQ(p.id, (c.query[0] << 8) | c.query[1]) << c.name;
    EXPECT_TRUE(p.qr) << c.name;
    EXPECT_TRUE(p.rd) << c.name;
    EXPECT_EQ(p.questions, 1) << c.name;
    EXPECT_EQ(p.rcode, c.rcode) << c.name;
    EXPECT_EQ(p.answers, c.answers) << c.name;
  }

  // Not a query: no answer for short bytes or a response; FORMERR for garbage; NOTIMP for NOTIFY.
  EXPECT_FALSE(AnswerDnsQuery(zone, std::vector<uint8_t>{1, 2, 3}));
  auto resp = *AnswerDnsQuery(zone, Query("a.test.", LDNS_RR_TYPE_A, 1));
  EXPECT_FALSE(AnswerDnsQuery(zone, resp));
  std::vector<uint8_t> garbage = {0xab, 0xcd, 0x01, 0x00, 0x00, 0x05, 0, 0, 0, 0, 0, 0, 3, 'a'};
  auto fe = AnswerDnsQuery(zone, garbage);
  ASSERT_TRUE(fe);
  ASSERT_EQ(fe->size(), 12u);
  EXPECT_EQ((*fe)[0], 0xab);
  EXPECT_EQ((*fe)[1], 0xcd);
  EXPECT_EQ((*fe)[3] & 0x0f, LDNS_RCODE_FORMERR);
  auto ni = AnswerDnsQuery(zone, Query("a.test.", LDNS_RR_TYPE_A, 2, LDNS_PACKET_NOTIFY));
  ASSERT_TRUE(ni);
  EXPECT_EQ((*ni)[3] & 0x0f, LDNS_RCODE_NOTIMPL);
}

TEST(DnsServerProgram, AnswersOverLoopbackAndStopsOnSigterm) {
  const char* dir = std::getenv("ZV_BIN_DIR");
  std::string bin =
      dir ? std::string(dir) + "/zorvik-dnsserver"
          : (std::filesystem::canonical("/proc/self/exe").parent_path().parent_path() /
             "bin/zorvik-dnsserver")
                .string();
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addclose(&fa, out[0]);
  std::vector<std::string> args = {bin,    "-listen", "127.0.0.1:0", "-a", "ping.test=127.0.0.9",
                                   "-ttl", "30"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, bin.c_str(), &fa, nullptr, argv.data(), environ), 0) << bin;
  posix_spawn_file_actions_destroy(&fa);
  close(out[1]);

  // "listening on 127.0.0.1:<port>"
  std::string line;
  pollfd pfd{out[0], POLLIN, 0};
  while (line.find('\n') == std::string::npos && poll(&pfd, 1, 10000) > 0) {
    char buf[256];
    ssize_t n = read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    line.append(buf, size_t(n));
  }
  close(out[0]);
  const std::string prefix = "listening on 127.0.0.1:";
  ASSERT_EQ(line.rfind(prefix, 0), 0u) << line;
  int port = std::stoi(line.substr(prefix.size()));

  int s = socket(AF_INET, SOCK_DGRAM, 0);
  timeval tv{10, 0};
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(uint16_t(port));
  inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  for (auto [name, rcode, want] :
       {std::tuple{"ping.test.", LDNS_RCODE_NOERROR, std::vector<std::string>{"127.0.0.9"}},
        std::tuple{"other.test.", LDNS_RCODE_NXDOMAIN, std::vector<std::string>{}}}) {
    auto q = Query(name, LDNS_RR_TYPE_A, 0x4242);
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

  kill(pid, SIGTERM);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}
