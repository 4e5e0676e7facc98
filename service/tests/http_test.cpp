// The service over real HTTP on 127.0.0.1:5413, in a network namespace of the
// test's own (scripts/netns-run): every refusal starts nothing; a start runs
// the real core with the token kept off its command line; the host routes of
// the do-not-route addresses live exactly as long as a TUN core; a core that
// ends abnormally leaves a crash log.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <asio.hpp>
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
      {"chunked too large", chunked, 413},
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
  // Routes left in the state file by a service that died are removed when it starts again.
  Ip({"route", "add", "198.51.100.1/32", "via", "192.0.2.2", "dev", "zvup0"});
  std::ofstream(d.p / "routes") << "198.51.100.1 192.0.2.2 zvup0\n";
  {
    Running svc(d.p);
    EXPECT_TRUE(routed("198.51.100.1").empty()) << Ip({"route"});
  }
  Ip({"link", "del", "zvup0"});
}
