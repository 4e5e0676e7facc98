// The service over real HTTP on 127.0.0.1:5413, in a network namespace of the
// test's own (scripts/netns-run): every refusal starts nothing; a start runs
// the real core with the token kept off its command line; the host routes of
// the do-not-route addresses live exactly as long as a TUN core; a core that
// ends abnormally leaves a crash log.
#include <gtest/gtest.h>
#include <grp.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <asio.hpp>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "log/log.h"
#include "service/service.h"
#include "util/process_testing.h"
#include "util/shellwords.h"

using namespace zv::service;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

struct TempDir {
  fs::path p;
  TempDir() {
    std::string t = (fs::temp_directory_path() / "zv-svc-http-XXXXXX").string();
    if (!::mkdtemp(t.data())) std::abort();
    p = t;
  }
  ~TempDir() { fs::remove_all(p); }
};

template <typename F>
bool Eventually(F cond, std::chrono::milliseconds limit = 10000ms) {
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;
       std::this_thread::sleep_for(20ms))
    if (cond()) return true;
  return cond();
}

// The service of one test, serving on its own thread.
class Running {
 public:
  explicit Running(const fs::path& state, std::string core = zv::testing::BinPath("zorviktun"),
                   std::string group = "zv-no-such-group", std::chrono::milliseconds grace = 5000ms) {
    ServiceConfig c;
    c.core = std::move(core);
    c.data_dir = zv::testing::BinPath("service-data");
    c.state_dir = state.string();
    c.allow_group = std::move(group);
    c.stop_grace = grace;
    svc_ = std::make_unique<Service>(c);
    auto l = svc_->Listen();
    if (!l) ADD_FAILURE() << l.error().msg;
    th_ = std::thread([this] { svc_->Serve(); });
  }
  ~Running() {
    svc_->Shutdown();
    th_.join();
  }
  Service* operator->() { return svc_.get(); }

 private:
  std::unique_ptr<Service> svc_;
  std::thread th_;
};

struct HttpReply {
  int status = 0;
  std::string body;
};

// One raw exchange: exactly the bytes given, then everything until the server
// closes (every request here asks it to; a half-close would read as a gone peer).
HttpReply Raw(const std::string& request) {
  asio::io_context io;
  asio::ip::tcp::socket s(io);
  std::error_code ec;
  s.connect({asio::ip::make_address("127.0.0.1"), 5413}, ec);
  if (ec) return {0, "connect: " + ec.message()};
  asio::write(s, asio::buffer(request), ec);
  std::string out;
  std::array<char, 4096> b;
  for (;;) {
    auto n = s.read_some(asio::buffer(b), ec);
    if (ec) break;
    out.append(b.data(), n);
  }
  HttpReply r;
  r.body = out;
  if (out.rfind("HTTP/1.1 ", 0) == 0) r.status = std::atoi(out.c_str() + 9);
  auto sep = out.find("\r\n\r\n");
  if (sep != std::string::npos) r.body = out.substr(sep + 4);
  return r;
}

std::string Request(const std::string& method, const std::string& path, const std::string& body,
                    const std::string& headers = "Host: 127.0.0.1:5413\r\nContent-Type: application/json\r\n") {
  return method + " " + path + " HTTP/1.1\r\n" + headers + "Connection: close\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string StartBody(const std::string& servers, const std::string& token, const std::string& dnr, bool tun,
                      const std::string& socks = "127.0.0.1:1080") {
  return json{{"servers", json::array({servers})},
              {"token", token},
              {"donotRoute", json::parse(dnr)},
              {"settings", {{"enableSmartRoute", true}, {"dns", ""}, {"disableTUN", !tun}, {"socks5Proxy", socks}}},
              {"is_debug", false}}
      .dump();
}

HttpReply Post(const std::string& path, const std::string& body = "") { return Raw(Request("POST", path, body)); }

bool ControlPortAnswers() {
  asio::io_context io;
  asio::ip::tcp::socket s(io);
  std::error_code ec;
  s.connect({asio::ip::make_address("127.0.0.1"), 5433}, ec);
  return !ec;
}

std::string Cmdline(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  std::string s((std::istreambuf_iterator<char>(f)), {});
  std::replace(s.begin(), s.end(), '\0', ' ');
  return s;
}

std::string Ip(const std::vector<std::string>& args) {
  std::vector<std::string> argv{IpTool()};
  argv.insert(argv.end(), args.begin(), args.end());
  std::string out;
  (void)zv::RunProcess(argv, &out);
  return out;
}

bool Alive(pid_t pid) { return fs::exists("/proc/" + std::to_string(pid)); }

std::string Script(const fs::path& dir, const std::string& name, const std::string& text) {
  auto p = dir / name;
  std::ofstream(p) << "#!/bin/sh\n" << text << "\n";
  fs::permissions(p, fs::perms::owner_all);
  return p.string();
}

}  // namespace

TEST(ServiceHttp, RefusalsAreJsonErrorsAndStartNothing) {
  TempDir d;
  Running svc(d.p);
  const std::string good = StartBody("127.0.0.1:7999", "tok", "[]", false);
  const std::string json_ct = "Content-Type: application/json\r\n";
  std::string chunked = "POST /start HTTP/1.1\r\nHost: 127.0.0.1:5413\r\n" + json_ct +
                        "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
  for (int i = 0; i < 20; ++i) chunked += "1000\r\n" + std::string(4096, ' ') + "\r\n";
  chunked += "0\r\n\r\n";
  struct Case {
    std::string name, request;
    int status;
  } cases[] = {
      {"wrong host", Request("POST", "/start", good, "Host: evil.example:5413\r\n" + json_ct), 403},
      {"host without port", Request("POST", "/start", good, "Host: 127.0.0.1\r\n" + json_ct), 403},
      {"host other port", Request("POST", "/start", good, "Host: localhost:80\r\n" + json_ct), 403},
      {"no host", "POST /start HTTP/1.0\r\nContent-Type: application/json\r\nContent-Length: " +
                      std::to_string(good.size()) + "\r\n\r\n" + good, 400},
      {"origin of a page", Request("POST", "/start", good, "Host: 127.0.0.1:5413\r\nOrigin: http://evil.example\r\n" + json_ct), 403},
      {"opaque origin", Request("POST", "/stop", "", "Host: localhost:5413\r\nOrigin: null\r\n"), 403},
      {"fetch metadata", Request("GET", "/status", "", "Host: 127.0.0.1:5413\r\nSec-Fetch-Site: cross-site\r\n"), 403},
      {"no content type", Request("POST", "/start", good, "Host: 127.0.0.1:5413\r\n"), 415},
      {"form content type", Request("POST", "/start", good, "Host: 127.0.0.1:5413\r\nContent-Type: text/plain\r\n"), 415},
      {"declared too large", "POST /start HTTP/1.1\r\nHost: 127.0.0.1:5413\r\n" + json_ct +
                                 "Content-Length: 70000\r\n\r\n" + std::string(1000, ' '), 413},
      {"chunked body", chunked, 411},
      {"chunked and length", "POST /start HTTP/1.1\r\nHost: 127.0.0.1:5413\r\n" + json_ct +
                                 "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n0\r\n\r\n", 400},
      {"two lengths", "POST /start HTTP/1.1\r\nHost: 127.0.0.1:5413\r\n" + json_ct +
                          "Content-Length: 2\r\nContent-Length: 2\r\n\r\n{}", 400},
      {"folded header", "GET /status HTTP/1.1\r\nHost: 127.0.0.1:5413\r\nX-A: b\r\n c\r\n\r\n", 400},
      {"log outside the folder", Request("GET", "/logs/..%2f..%2fetc%2fshadow", ""), 404},
      {"log through a path", Request("GET", "/logs/../routes", ""), 404},
      {"malformed body", Request("POST", "/start", "{\"servers\":"), 400},
      {"bad servers", Request("POST", "/start", StartBody("no-port", "tok", "[]", false)), 400},
      {"empty token", Request("POST", "/start", StartBody("127.0.0.1:7999", "", "[]", false)), 400},
      {"bad do-not-route", Request("POST", "/start", StartBody("127.0.0.1:7999", "t", R"(["1.2.3.4; reboot"])", false)), 400},
      {"no settings", Request("POST", "/start", R"({"servers":["1.2.3.4:1"],"token":"t","donotRoute":[]})"), 400},
      {"get start", Request("GET", "/start", ""), 405},
      {"post status", Request("POST", "/status", ""), 405},
      {"put stop", Request("PUT", "/stop", ""), 405},
      {"unknown path", Request("GET", "/crash-logs", ""), 404},
      {"path traversal", Request("GET", "/../etc/passwd", ""), 404},
  };
  for (const auto& c : cases) {
    auto r = Raw(c.request);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    auto j = json::parse(r.body, nullptr, false);
    EXPECT_TRUE(j.is_object() && j.contains("error") && j["error"].is_string()) << c.name << ": " << r.body;
  }
  EXPECT_EQ(svc->supervisor().Launches(), 0);
  EXPECT_FALSE(ControlPortAnswers());
  EXPECT_EQ(Raw(Request("GET", "/status", "", "Host: localhost:5413\r\n")).status, 200);
}

// A caller outside the group, found by the kernel's socket table, is refused;
// one whose primary group is the allowed group is served.
TEST(ServiceHttp, OnlyRootAndTheGroupMayCall) {
  TempDir d;
  const std::string body = StartBody("127.0.0.1:7999", "tok", "[]", false);
  auto curl_as_nobody = [&](const std::vector<std::string>& extra) {
    std::vector<std::string> argv{"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups",
                                  "/usr/bin/curl", "-s", "-w", "\n%{http_code}"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    zv::testing::Child c(argv);
    EXPECT_TRUE(c.Wait(20s));
    return c.Out();
  };
  {
    Running svc(d.p);  // group that does not exist: only root
    for (auto* path : {"/status", "/stop"}) {
      auto out = curl_as_nobody({std::string("http://127.0.0.1:5413") + path});
      EXPECT_TRUE(out.ends_with("\n403")) << path << ": " << out;
      EXPECT_NE(out.find("not allowed to run the VPN"), std::string::npos) << out;
    }
    auto out = curl_as_nobody({"-H", "Content-Type: application/json", "--data-binary", body,
                               "http://127.0.0.1:5413/start"});
    EXPECT_TRUE(out.ends_with("\n403")) << out;
    EXPECT_EQ(svc->supervisor().Launches(), 0);
    EXPECT_FALSE(ControlPortAnswers());
    EXPECT_EQ(Raw(Request("GET", "/status", "")).status, 200);  // root
  }
  {
    Running svc(d.p, zv::testing::BinPath("zorviktun"), "nogroup");
    auto out = curl_as_nobody({"http://localhost:5413/status"});
    EXPECT_TRUE(out.ends_with("\n200")) << out;
  }
}

TEST(ServiceHttp, StartRunsTheCoreWithoutTheTokenInItsCommandLine) {
  TempDir d;
  Running svc(d.p);
  const std::string token = "tok-SECRET-8c1f";
  auto r = Post("/start", StartBody("127.0.0.1:7999", token, "[]", false));
  ASSERT_EQ(r.status, 200) << r.body;
  pid_t pid = json::parse(r.body)["pid"].get<int>();
  const std::string cmd = Cmdline(pid);
  EXPECT_EQ(cmd.find(token), std::string::npos) << cmd;
  EXPECT_NE(cmd.find("-token_fd 3"), std::string::npos) << cmd;
  EXPECT_NE(cmd.find("-socks5 127.0.0.1:1080"), std::string::npos) << cmd;
  EXPECT_EQ(cmd.find("-tun"), std::string::npos) << cmd;
  // The core runs and reports on its control port.
  EXPECT_TRUE(Eventually(ControlPortAnswers));
  // A second start replaces the first core.
  r = Post("/start", StartBody("127.0.0.1:7998", token, "[]", false));
  ASSERT_EQ(r.status, 200) << r.body;
  pid_t pid2 = json::parse(r.body)["pid"].get<int>();
  EXPECT_NE(pid2, pid);
  EXPECT_FALSE(Alive(pid));
  EXPECT_EQ(Post("/stop").status, 200);
  EXPECT_FALSE(Alive(pid2));
  EXPECT_FALSE(svc->supervisor().Pid());
  EXPECT_EQ(Post("/stop").status, 200);  // nothing running: still 200
  EXPECT_TRUE(svc->crash_logs().List().empty());  // stopped on request: no crash
}

TEST(ServiceHttp, AbnormalEndsLeaveCrashLogsAndAStubbornCoreIsKilled) {
  TempDir d;
  const std::string crashing = Script(d.p, "crashing", "echo starting; echo 'panic: something broke' >&2; exit 3");
  const std::string stubborn = Script(d.p, "stubborn", "trap '' TERM; echo up; exec sleep 30");
  const std::string missing = (d.p / "missing").string();
  {
    Running svc(d.p / "state", crashing);
    ASSERT_EQ(Post("/start", StartBody("127.0.0.1:7999", "t", "[]", false)).status, 200);
    ASSERT_TRUE(Eventually([&] { return !svc->crash_logs().List().empty(); }));
    auto logs = svc->crash_logs().List();
    auto text = svc->crash_logs().Read(logs[0]);
    ASSERT_TRUE(text);
    EXPECT_NE(text->find("exit status 3"), std::string::npos) << *text;
    EXPECT_NE(text->find("panic: something broke"), std::string::npos) << *text;
  }
  {
    Running svc(d.p / "state2", stubborn, "zv-no-such-group", 300ms);
    auto r = Post("/start", StartBody("127.0.0.1:7999", "t", "[]", false));
    ASSERT_EQ(r.status, 200);
    pid_t pid = json::parse(r.body)["pid"].get<int>();
    ASSERT_TRUE(Eventually([&] { return !svc->supervisor().Tail().empty(); }));  // trap set
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(Post("/stop").status, 200);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 300ms);
    EXPECT_FALSE(Alive(pid));
    EXPECT_TRUE(svc->crash_logs().List().empty());
  }
  {
    Running svc(d.p / "state3", missing);
    auto r = Post("/start", StartBody("127.0.0.1:7999", "t", "[]", false));
    EXPECT_EQ(r.status, 500);
    EXPECT_NE(r.body.find("cannot start the core"), std::string::npos) << r.body;
  }
}

// Host routes via the namespace's own uplink (a veth pair with a default
// route): there while a TUN core runs, gone after stop, after the core is
// killed, and after the service stops.
TEST(ServiceHttp, HostRoutesLiveExactlyAsLongAsTheCore) {
  TempDir d;
  Ip({"link", "add", "zvup0", "type", "veth", "peer", "name", "zvup1"});
  Ip({"addr", "add", "192.0.2.1/24", "dev", "zvup0"});
  Ip({"link", "set", "zvup0", "up"});
  Ip({"link", "set", "zvup1", "up"});
  Ip({"route", "add", "default", "via", "192.0.2.2", "dev", "zvup0"});
  ASSERT_NE(Ip({"route", "show", "default"}).find("via 192.0.2.2"), std::string::npos);
  const std::string dnr = R"(["198.51.100.1","203.0.113.5","127.0.0.1","198.51.100.1"])";
  auto routed = [](const char* a) { return Ip({"-4", "route", "show", std::string(a) + "/32"}); };
  auto has_routes = [&] {
    return routed("198.51.100.1").find("via 192.0.2.2 dev zvup0") != std::string::npos &&
           routed("203.0.113.5").find("via 192.0.2.2 dev zvup0") != std::string::npos;
  };
  auto no_routes = [&] { return routed("198.51.100.1").empty() && routed("203.0.113.5").empty(); };
  auto start = [&](Running& svc) {
    auto r = Post("/start", StartBody("192.0.2.2:7443", "t", dnr, true, ""));
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_TRUE(has_routes()) << Ip({"route"});
    EXPECT_TRUE(routed("127.0.0.1").empty());
    // The core takes the default route into its adapter; the host routes stay more specific.
    EXPECT_TRUE(Eventually([] { return Ip({"route"}).find("128.0.0.0/1 via 192.168.133.1") != std::string::npos; }));
    EXPECT_NE(Ip({"route", "get", "198.51.100.1"}).find("dev zvup0"), std::string::npos);
    EXPECT_NE(Ip({"route", "get", "198.51.100.2"}).find("192.168.133.1"), std::string::npos);
    return json::parse(r.body).value("pid", 0);
  };
  {
    Running svc(d.p);
    start(svc);
    EXPECT_EQ(Post("/stop").status, 200);
    EXPECT_TRUE(no_routes()) << Ip({"route"});

    pid_t pid = start(svc);
    ASSERT_GT(pid, 0);
    ::kill(pid, SIGKILL);
    EXPECT_TRUE(Eventually([&] { return !svc->supervisor().Pid(); }));
    // A TUN core that died leaves the kill switch: unreachable halves where the
    // adapter's routes were, the host routes kept for the app's reconnect.
    EXPECT_TRUE(Eventually([] { return Ip({"route"}).find("unreachable 128.0.0.0/1") != std::string::npos; }))
        << Ip({"route"});
    EXPECT_NE(Ip({"route"}).find("unreachable 0.0.0.0/1"), std::string::npos) << Ip({"route"});
    EXPECT_TRUE(has_routes()) << Ip({"route"});
    EXPECT_EQ(Post("/stop").status, 200);
    EXPECT_TRUE(no_routes()) << Ip({"route"});
    EXPECT_EQ(Ip({"route"}).find("unreachable"), std::string::npos) << Ip({"route"});
    auto logs = svc->crash_logs().List();
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_NE(svc->crash_logs().Read(logs[0])->find("killed by signal 9"), std::string::npos);

    pid = start(svc);
    svc->Shutdown();
    EXPECT_FALSE(Alive(pid));
    EXPECT_TRUE(no_routes()) << Ip({"route"});
  }
  // Routes left in the state file by a service that died are removed when it
  // starts again; a route of a listed address that is not the service's own
  // (someone else's, there before the service added nothing) stays.
  Ip({"route", "add", "198.51.100.1/32", "via", "192.0.2.2", "dev", "zvup0", "proto", std::to_string(kRouteProtocol)});
  Ip({"route", "add", "203.0.113.5/32", "via", "192.0.2.2", "dev", "zvup0"});
  std::ofstream(d.p / "routes") << "198.51.100.1 192.0.2.2 zvup0\n203.0.113.5 192.0.2.2 zvup0\n";
  {
    Running svc(d.p);
    EXPECT_TRUE(routed("198.51.100.1").empty()) << Ip({"route"});
    EXPECT_FALSE(routed("203.0.113.5").empty()) << Ip({"route"});
  }
  Ip({"route", "del", "203.0.113.5/32"});
  Ip({"link", "del", "zvup0"});
}

namespace {

// Runs `act` in a child process as uid/gid 65534 (not root, in no group) and
// returns its exit status; `act` returns the child's exit code.
template <typename Act>
int AsNobody(Act act) {
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(100);
    ::_exit(act());
  }
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(st) ? WEXITSTATUS(st) : 200;
}

int Connect5413() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(5413);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
  if (fd >= 0) ::close(fd);
  return -1;
}

}  // namespace

// The review's bypass: with the service's request threads held by idle
// connections, a whole start request sent on a new connection that is closed
// at once used to be checked only after the caller's socket had closed, when
// the kernel names no owner (reported as uid 0) and it was served as root.
TEST(ServiceHttp, EarlyClosedRequestOfAnOutsiderWithTheWorkersBusyStartsNothing) {
  TempDir d;
  Running svc(d.p);
  const std::string start = Request("POST", "/start", StartBody("127.0.0.1:7999", "tok", "[]", false));
  const int st = AsNobody([&] {
    for (int attempt = 0; attempt < 20; ++attempt) {
      std::vector<int> idle;
      for (int i = 0; i < 16; ++i)
        if (int fd = Connect5413(); fd >= 0) idle.push_back(fd);
      int fd = Connect5413();
      if (fd < 0) return 1;
      if (::write(fd, start.data(), start.size()) != ssize_t(start.size())) return 2;
      ::close(fd);
      std::this_thread::sleep_for(50ms);
      for (int f : idle) ::close(f);
    }
    return 0;
  });
  EXPECT_EQ(st, 0);
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(svc->supervisor().Launches(), 0);
  EXPECT_FALSE(ControlPortAnswers());
  // Kept open, the same request as an outsider is refused.
  const int refused = AsNobody([&] {
    int fd = Connect5413();
    if (fd < 0 || ::write(fd, start.data(), start.size()) != ssize_t(start.size())) return 1;
    std::string out;
    char b[512];
    for (ssize_t n; (n = ::read(fd, b, sizeof b)) > 0;) out.append(b, std::size_t(n));
    return out.rfind("HTTP/1.1 403", 0) == 0 && out.find("not allowed to run the VPN") != std::string::npos ? 0 : 3;
  });
  EXPECT_EQ(refused, 0);
  EXPECT_EQ(svc->supervisor().Launches(), 0);
}

// Outsiders trickling request heads, or holding many idle connections, do not
// delay root's requests; their own requests get refusals.
TEST(ServiceHttp, SlowAndManyOutsiderConnectionsDoNotDelayRoot) {
  TempDir d;
  Running svc(d.p);
  std::atomic<bool> done{false};
  std::thread outsider([&] {
    AsNobody([&] {
      std::vector<int> fds;
      for (int i = 0; i < 200; ++i)
        if (int fd = Connect5413(); fd >= 0) fds.push_back(fd);
      // One header byte per connection every 400 ms for about 4 s.
      for (int round = 0; round < 10; ++round) {
        for (int fd : fds) (void)!::send(fd, "G", 1, MSG_NOSIGNAL);
        std::this_thread::sleep_for(400ms);
      }
      for (int fd : fds) ::close(fd);
      return 0;
    });
    done = true;
  });
  std::this_thread::sleep_for(300ms);
  int answered = 0;
  while (!done.load() && answered < 20) {
    auto t0 = std::chrono::steady_clock::now();
    auto r = Raw(Request("GET", "/status", ""));
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
    ++answered;
    std::this_thread::sleep_for(100ms);
  }
  outsider.join();
  EXPECT_GT(answered, 5);
  EXPECT_EQ(Raw(Request("GET", "/status", "")).status, 200);
}

// A second service beside a running one changes nothing: not the first one's
// core, not its state; with its own state folder it still cannot share the port.
TEST(ServiceHttp, ASecondInstanceIsRefusedAndTouchesNothing) {
  TempDir d;
  Running svc(d.p);
  auto r = Post("/start", StartBody("127.0.0.1:7999", "tok", "[]", false));
  ASSERT_EQ(r.status, 200) << r.body;
  const pid_t core = json::parse(r.body)["pid"].get<int>();
  ASSERT_TRUE(Eventually(ControlPortAnswers));
  for (const fs::path& state : {d.p, d.p / "other"}) {
    ServiceConfig c;
    c.core = zv::testing::BinPath("zorviktun");
    c.data_dir = zv::testing::BinPath("service-data");
    c.state_dir = state.string();
    c.allow_group = "zv-no-such-group";
    Service second(c);
    auto l = second.Listen();
    ASSERT_FALSE(l) << state;
    EXPECT_NE(l.error().msg.find(state == d.p ? "another zorvik-service is running" : "cannot listen on 127.0.0.1:5413"),
              std::string::npos)
        << l.error().msg;
    EXPECT_TRUE(Alive(core));
    EXPECT_TRUE(fs::exists(d.p / "core.pid"));
  }
  EXPECT_TRUE(Alive(core));
  EXPECT_TRUE(ControlPortAnswers());
  EXPECT_EQ(Raw(Request("GET", "/status", "")).status, 200);
  EXPECT_EQ(Post("/stop").status, 200);
}

// Crash logs go only to callers allowed to run the VPN, by a name of the
// logs' own form that the folder lists, never through a link.
TEST(ServiceHttp, CrashLogsAreServedToAllowedCallersOnlyByTheirNames) {
  TempDir d;
  Running svc(d.p);
  const std::string older = "crash-20261215-101010-000001.log", newer = "crash-20261216-010203-000002.log";
  const fs::path logs = d.p / "crash-logs";
  std::ofstream(logs / older) << "first\nsecond\n";
  std::ofstream(logs / newer) << "";
  TempDir outside;
  std::ofstream(outside.p / "secret") << "token=s3cret";
  const std::string link = "crash-20261216-020000-000003.log";
  fs::create_symlink(outside.p / "secret", logs / link);
  EXPECT_EQ(json::parse(Raw(Request("GET", "/logs", "")).body), (json{newer, older}));
  auto r = Raw(Request("GET", "/logs/" + older, ""));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "first\nsecond\n");
  for (const std::string& bad : {link, std::string("secret"), "..%2f" + older, std::string("crash-20261216-010203-000009.log")})
    EXPECT_EQ(Raw(Request("GET", "/logs/" + bad, "")).status, 404) << bad;
  EXPECT_EQ(Raw(Request("POST", "/logs", "")).status, 405);
  const int st = AsNobody([&] {
    for (const std::string& path : std::vector<std::string>{"/logs", "/logs/" + older}) {
      int fd = Connect5413();
      std::string req = Request("GET", path, "");
      if (fd < 0 || ::write(fd, req.data(), req.size()) != ssize_t(req.size())) return 1;
      std::string out;
      char b[512];
      for (ssize_t n; (n = ::read(fd, b, sizeof b)) > 0;) out.append(b, std::size_t(n));
      ::close(fd);
      if (out.rfind("HTTP/1.1 403", 0) != 0 || out.find("first") != std::string::npos) return 2;
    }
    return 0;
  });
  EXPECT_EQ(st, 0);
}

// Another user's program holding the core's control port would be read by
// the app as the tunnel: the start fails and the core it started is stopped.
TEST(ServiceHttp, AControlPortHeldByAnotherUserFailsTheStart) {
  TempDir d;
  Running svc(d.p);
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t squatter = ::fork();
  if (squatter == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(1);
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(5433);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 8) != 0) ::_exit(2);
    (void)!::write(ready[1], "x", 1);
    ::pause();
    ::_exit(0);
  }
  ::close(ready[1]);
  char c;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);
  auto r = Post("/start", StartBody("127.0.0.1:7999", "tok", "[]", false));
  ::kill(squatter, SIGKILL);
  ::waitpid(squatter, nullptr, 0);
  EXPECT_EQ(r.status, 500) << r.body;
  EXPECT_NE(r.body.find("is held by another program (uid 65534)"), std::string::npos) << r.body;
  EXPECT_EQ(svc->supervisor().Launches(), 1);
  EXPECT_FALSE(svc->supervisor().Pid());
}

namespace {

// A namespace uplink of the test's own: a veth pair with a default route.
struct Uplink {
  std::string dev;
  explicit Uplink(std::string name) : dev(std::move(name)) {
    Ip({"link", "add", dev, "type", "veth", "peer", "name", dev + "p"});
    Ip({"addr", "add", "192.0.2.1/24", "dev", dev});
    Ip({"link", "set", dev, "up"});
    Ip({"link", "set", dev + "p", "up"});
    Ip({"route", "replace", "default", "via", "192.0.2.2", "dev", dev});
  }
  ~Uplink() { Ip({"link", "del", dev}); }
};

int HostRoutesOfTheService() {
  auto out = Ip({"-4", "route", "show", "proto", std::to_string(kRouteProtocol)});
  return int(std::count(out.begin(), out.end(), '\n'));
}

}  // namespace

// Routes are recorded before they are added: a service killed in the middle of
// adding 300 leaves none behind once it has started again.
TEST(ServiceHttp, KilledWhileAddingRoutesLeavesNoneAfterItsRestart) {
  TempDir d;
  Uplink up("zvkr0");
  json dnr = json::array();
  for (int i = 1; i <= 150; ++i) {
    dnr.push_back("198.51.100." + std::to_string(i));
    dnr.push_back("203.0.113." + std::to_string(i));
  }
  const std::string body = StartBody("192.0.2.2:7443", "t", dnr.dump(), true, "");
  const std::vector<std::string> run{zv::testing::BinPath("zorvik-service"), "run", "--state-dir", (d.p / "s").string(),
                                     "--core", zv::testing::BinPath("zorviktun")};
  {
    zv::testing::Child svc(run);
    ASSERT_TRUE(svc.WaitForErr("service listening"));
    std::thread start([&] { (void)Post("/start", body); });
    for (int i = 0; i < 2000 && HostRoutesOfTheService() == 0; ++i) std::this_thread::sleep_for(1ms);
    svc.Signal(SIGKILL);
    start.join();
    ASSERT_TRUE(svc.Wait(10s));
  }
  ASSERT_GT(HostRoutesOfTheService(), 0) << "the start never got to adding routes";
  zv::testing::Child again(run);
  ASSERT_TRUE(again.WaitForErr("service listening"));
  EXPECT_EQ(HostRoutesOfTheService(), 0) << Ip({"-4", "route"});
  EXPECT_EQ(Ip({"-4", "route"}).find("198.51.100."), std::string::npos);
  again.Signal(SIGTERM);
  EXPECT_TRUE(again.Wait(20s));
}

// Links planted at the paths the service writes in its state folder are
// replaced, never written through; a link in place of the folder, one of its
// sub-folders or the lock refuses the start, touching nothing.
TEST(ServiceHttp, LinksAtItsPathsAreNeverFollowed) {
  TempDir d, outside;
  const fs::path victim = outside.p / "victim";
  auto intact = [&] {
    std::ifstream f(victim);
    std::string s((std::istreambuf_iterator<char>(f)), {});
    return s == "precious" && !fs::is_symlink(victim);
  };
  std::ofstream(victim) << "precious";
  const fs::path state = d.p / "state";
  fs::create_directory(state);
  fs::permissions(state, fs::perms::owner_all);
  for (const char* name : {"routes", "routes.tmp", "core.pid", "core.pid.tmp", "blocked", "blocked.tmp"})
    fs::create_symlink(victim, state / name);
  {
    Uplink up("zvln0");
    Running svc(state);
    auto r = Post("/start", StartBody("192.0.2.2:7443", "t", R"(["198.51.100.7"])", true, ""));
    ASSERT_EQ(r.status, 200) << r.body;
    ASSERT_TRUE(Eventually([&] { return fs::exists(state / "core.pid") && !fs::is_symlink(state / "core.pid"); }));
    // Killed: the kill switch is recorded.
    ::kill(json::parse(r.body)["pid"].get<int>(), SIGKILL);
    ASSERT_TRUE(Eventually([&] { return svc->kill_switch().Blocked(); }));
    EXPECT_EQ(Post("/stop").status, 200);
  }
  EXPECT_TRUE(intact());
  for (const char* name : {"lock", "core", "crash-logs"}) {
    TempDir s2;
    fs::create_symlink(victim, s2.p / name);
    ServiceConfig c;
    c.core = zv::testing::BinPath("zorviktun");
    c.state_dir = s2.p.string();
    Service svc(c);
    EXPECT_FALSE(svc.Listen()) << name;
    EXPECT_TRUE(intact()) << name;
  }
  TempDir s3;
  fs::create_directory_symlink(outside.p, s3.p / "state");
  ServiceConfig c;
  c.core = zv::testing::BinPath("zorviktun");
  c.state_dir = (s3.p / "state").string();
  Service svc(c);
  auto l = svc.Listen();
  ASSERT_FALSE(l);
  EXPECT_NE(l.error().msg.find("is a link"), std::string::npos) << l.error().msg;
  EXPECT_TRUE(intact());
}
