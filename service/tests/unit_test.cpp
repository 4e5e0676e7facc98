// The service's pure parts: the start request, its mapping to the core's
// command line, the default-route reader, the crash-log folder, and the
// shipped route data read back by the core's own loaders.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "policyroute/domain.h"
#include "policyroute/route.h"
#include "service/core_args.h"
#include "service/crash_logs.h"
#include "service/request.h"
#include "service/routes.h"
#include "service/service.h"
#include "service/supervisor.h"

using namespace zv::service;
namespace fs = std::filesystem;

namespace {

// Holds the four members the refusal cases show to be required: enableSmartRoute, dns, disableTUN
// and socks5Proxy. Body falls back on it, so a case that breaks some other member is refused for
// that member alone.
const std::string kSettings = R"({"enableSmartRoute":true,"dns":"","disableTUN":false,"socks5Proxy":""})";

// Settings with a per-program routing member.
std::string AppRoute(const std::string& mode, const std::string& apps) {
  // Mode and apps are pasted in as raw JSON, so the caller brings its own quotes and brackets.
  // That is what lets a case pass a bare 1 as the mode or a plain string as the list.
  return R"({"enableSmartRoute":true,"dns":"","disableTUN":false,"socks5Proxy":"","appRoute":{"mode":)" + mode +
         R"(,"apps":)" + apps + "}}";
}

// Each argument is JSON text, not a value: a token is passed as "tok" with its quotes, and a bare
// 7 makes a token of the wrong type.
std::string Body(const std::string& servers, const std::string& token, const std::string& dnr,
                 const std::string& settings = kSettings, const std::string& debug = "false") {
  // is_debug goes last so that a caller can smuggle further members in behind it: a debug text of
  // false,"blockSwitch":1 ends the body with "is_debug":false,"blockSwitch":1}.
  return R"({"servers":)" + servers + R"(,"token":)" + token + R"(,"donotRoute":)" + dnr + R"(,"settings":)" +
         settings + R"(,"is_debug":)" + debug + "}";
}

// A fresh folder for one test, removed with its contents on scope exit, which also covers a test
// that a failed ASSERT ends early.
struct TempDir {
  fs::path p;
  TempDir() {
    std::string t = (fs::temp_directory_path() / "zv-svc-XXXXXX").string();
    // mkdtemp writes the chosen name over the six X's in place, so it needs the string's own
    // buffer, and the path can be taken only afterwards. A constructor cannot use ASSERT, hence
    // the abort.
    if (!::mkdtemp(t.data())) std::abort();
    p = t;
  }
  ~TempDir() { fs::remove_all(p); }
};

}  // namespace

TEST(StartRequest, AcceptsWhatTheAppSends) {
  auto r = ParseStartRequest(Body(R"(["203.0.113.7:443","relay-1.example.net:8443","203.0.113.7:443"])", R"("tok")",
                                  R"(["1.1.1.1","203.0.113.7","1.1.1.1"])"));
  ASSERT_TRUE(r) << r.error().msg;
  // Servers keep both their order and their repeats, three in and three out, unlike the
  // do-not-route list below.
  EXPECT_EQ(r->servers, (std::vector<std::string>{"203.0.113.7:443", "relay-1.example.net:8443", "203.0.113.7:443"}));
  EXPECT_EQ(r->token, "tok");
  EXPECT_EQ(r->donotRoute, (std::vector<std::string>{"1.1.1.1", "203.0.113.7"}));  // duplicates dropped
  EXPECT_TRUE(r->settings.enableSmartRoute);
  EXPECT_FALSE(r->settings.disableTUN);
  EXPECT_FALSE(r->is_debug);
  // Older apps send neither protection flag: both stay off.
  EXPECT_FALSE(r->blockSwitch);
  EXPECT_FALSE(r->allowLan);
  std::string body = Body(R"(["203.0.113.7:443"])", R"("tok")", "[]");
  // Inserting at size() - 1 lands just before the body's closing brace, so both flags become
  // members of the outer object.
  body.insert(body.size() - 1, R"(,"blockSwitch":true,"allowLan":true)");
  auto on = ParseStartRequest(body);
  ASSERT_TRUE(on) << on.error().msg;
  EXPECT_TRUE(on->blockSwitch);
  EXPECT_TRUE(on->allowLan);
}

TEST(StartRequest, RefusesEveryMalformedMember) {
  const std::string ok_servers = R"(["1.2.3.4:443"])", ok_dnr = R"([])";
  struct Case {
    // The reason is matched as a substring of the error message. Each full body breaks one thing
    // only, so the text shows that the intended check refused it and not an earlier one.
    std::string body, why;
  } cases[] = {
      {"", "not JSON"},
      {"{", "not JSON"},
      {"[]", "not a JSON object"},
      {Body("[]", R"("t")", ok_dnr), "at least one"},
      {Body(R"("1.2.3.4:443")", R"("t")", ok_dnr), "\"servers\" must be an array"},
      {Body(R"(["1.2.3.4"])", R"("t")", ok_dnr), "not host:port"},
      {Body(R"(["1.2.3.4:0"])", R"("t")", ok_dnr), "not host:port"},
      {Body(R"(["1.2.3.4:65536"])", R"("t")", ok_dnr), "not host:port"},
      {Body(R"([":443"])", R"("t")", ok_dnr), "not host:port"},
      {Body(R"(["a,b:443"])", R"("t")", ok_dnr), "not host:port"},  // would split the core's list
      {Body(R"(["-x:443"])", R"("t")", ok_dnr), "not host:port"},   // would read as an option
      {Body(R"(["h st:443"])", R"("t")", ok_dnr), "not host:port"},
      {Body(R"([443])", R"("t")", ok_dnr), "not host:port"},
      {Body(ok_servers, R"("")", ok_dnr), "\"token\""},
      {Body(ok_servers, R"(7)", ok_dnr), "\"token\""},
      {Body(ok_servers, R"("a\nb")", ok_dnr), "control character"},
      {Body(ok_servers, "\"" + std::string(5000, 'x') + "\"", ok_dnr), "too long"},
      {Body(ok_servers, R"("t")", R"("1.2.3.4")"), "\"donotRoute\" must be an array"},
      {Body(ok_servers, R"("t")", R"(["1.2.3"])"), "not an IPv4 address"},
      {Body(ok_servers, R"("t")", R"(["1.2.3.256"])"), "not an IPv4 address"},
      {Body(ok_servers, R"("t")", R"(["01.2.3.4"])"), "not an IPv4 address"},
      {Body(ok_servers, R"("t")", R"(["example.com"])"), "not an IPv4 address"},
      {Body(ok_servers, R"("t")", R"(["::1"])"), "not an IPv4 address"},
      {Body(ok_servers, R"("t")", ok_dnr, "[]"), "\"settings\" must be an object"},
      {Body(ok_servers, R"("t")", ok_dnr, R"({"dns":"","disableTUN":false,"socks5Proxy":""})"), "enableSmartRoute"},
      {Body(ok_servers, R"("t")", ok_dnr, R"({"enableSmartRoute":1,"dns":"","disableTUN":false,"socks5Proxy":""})"),
       "enableSmartRoute"},
      {Body(ok_servers, R"("t")", ok_dnr, R"({"enableSmartRoute":true,"disableTUN":false,"socks5Proxy":""})"),
       "settings.dns"},
      {Body(ok_servers, R"("t")", ok_dnr,
            R"({"enableSmartRoute":true,"dns":"8.8.8.8 -x","disableTUN":false,"socks5Proxy":""})"),
       "settings.dns"},
      {Body(ok_servers, R"("t")", ok_dnr, R"({"enableSmartRoute":true,"dns":"","socks5Proxy":""})"), "disableTUN"},
      {Body(ok_servers, R"("t")", ok_dnr, R"({"enableSmartRoute":true,"dns":"","disableTUN":false})"), "socks5Proxy"},
      {Body(ok_servers, R"("t")", ok_dnr,
            R"({"enableSmartRoute":true,"dns":"","disableTUN":false,"socks5Proxy":"localhost:1080"})"),
       "socks5Proxy"},
      {Body(ok_servers, R"("t")", ok_dnr, kSettings, R"("yes")"), "is_debug"},
      {Body(ok_servers, R"("t")", ok_dnr, AppRoute(R"("bypass")", R"("/usr/bin/a")")), "settings.appRoute.apps"},
      {Body(ok_servers, R"("t")", ok_dnr, AppRoute(R"("around")", R"(["/usr/bin/a"])")), "settings.appRoute.mode"},
      {Body(ok_servers, R"("t")", ok_dnr, AppRoute(R"(1)", R"(["/usr/bin/a"])")), "settings.appRoute.mode"},
      {Body(ok_servers, R"("t")", ok_dnr, AppRoute(R"("only")", R"(["bin/a"])")), "not an absolute path"},
      {Body(ok_servers, R"("t")", ok_dnr, AppRoute(R"("only")", R"(["/bin/a\n/bin/b"])")), "control character"},
      {Body(ok_servers, R"("t")", ok_dnr, AppRoute(R"("only")", R"([""])")), "not a path"},
      {Body(ok_servers, R"("t")", ok_dnr, AppRoute(R"("only")", R"([7])")), "not a path"},
      {Body(ok_servers, R"("t")", ok_dnr, AppRoute(R"("only")", "[\"/" + std::string(5000, 'a') + "\"]")),
       "too long"},
      {Body(ok_servers, R"("t")", ok_dnr, kSettings, R"(false,"blockSwitch":"true")"), "blockSwitch"},
      {Body(ok_servers, R"("t")", ok_dnr, kSettings, R"(false,"blockSwitch":1)"), "blockSwitch"},
      {Body(ok_servers, R"("t")", ok_dnr, kSettings, R"(false,"allowLan":[true])"), "allowLan"},
      {Body(ok_servers, R"("t")", ok_dnr, kSettings, R"(false,"allowLan":{})"), "allowLan"},
  };
  for (const auto& c : cases) {
    auto r = ParseStartRequest(c.body);
    // Must be the fatal form: the next line asks for error(), which only a refused request has.
    ASSERT_FALSE(r) << c.body;
    EXPECT_NE(r.error().msg.find(c.why), std::string::npos) << c.body << " -> " << r.error().msg;
  }
  // Too many do-not-route entries.
  std::string many = "[";
  // Counting up to and including the limit makes one entry too many. The addresses all differ,
  // because the parser drops duplicates and repeats might not count: i = 257 gives 10.0.1.1.
  for (std::size_t i = 0; i <= kMaxDoNotRoute; ++i) many += (i ? "," : "") + std::string("\"10.0.") +
                                                             std::to_string(i / 256) + "." + std::to_string(i % 256) + "\"";
  many += "]";
  EXPECT_FALSE(ParseStartRequest(Body(ok_servers, R"("t")", many)));
  std::string apps = "[";
  // Runs from /p0 to /p256, which is 257 distinct paths, one above the limit of 256 named in the
  // expected message.
  for (std::size_t i = 0; i <= 256; ++i) apps += (i ? "," : "") + std::string("\"/p") + std::to_string(i) + "\"";
  apps += "]";
  auto r = ParseStartRequest(Body(ok_servers, R"("t")", ok_dnr, AppRoute(R"("bypass")", apps)));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().msg.find("more than 256"), std::string::npos) << r.error().msg;
}

TEST(CoreArgs, MapsTheRequestAndKeepsTheTokenOff) {
  // The final 3 is the descriptor number that must come out as the value of -token_fd.
  CoreFiles f{"/opt/z/zorviktun", "/opt/z/cn.bin", "/opt/z/dom.bin", "/var/lib/z/core", 3};
  struct Case {
    std::string settings;
    bool debug;
    // The whole list is compared, order included, starting with the program path itself. With the
    // TUN disabled, -tun gives way to -socks5 and its address, and debug adds -verbose and
    // -no_diag. App paths share one argument, each ended by a newline, so a path containing a
    // newline would read as two; the parser refuses control characters there.
    std::vector<std::string> want;
  } cases[] = {
      {kSettings, false,
       {"/opt/z/zorviktun", "cmd", "-servers", "1.2.3.4:443,h.example:80", "-token_fd", "3", "-tun", "-smart_cncidr",
        "/opt/z/cn.bin", "-smart_domain", "/opt/z/dom.bin", "-work_dir", "/var/lib/z/core", "-dns_cache"}},
      {R"({"enableSmartRoute":false,"dns":"9.9.9.9","disableTUN":true,"socks5Proxy":"127.0.0.1:1080"})", true,
       {"/opt/z/zorviktun", "cmd", "-servers", "1.2.3.4:443,h.example:80", "-token_fd", "3", "-socks5",
        "127.0.0.1:1080", "-dns", "9.9.9.9", "-work_dir", "/var/lib/z/core", "-verbose", "-no_diag",
        "-dns_cache"}},
      // Paths go as one argument each way, never through a shell: spaces and
      // a leading dash stay inside the list.
      {AppRoute(R"("bypass")", R"(["/opt/My App/app","/usr/bin/-x"])"), false,
       {"/opt/z/zorviktun", "cmd", "-servers", "1.2.3.4:443,h.example:80", "-token_fd", "3", "-tun", "-smart_cncidr",
        "/opt/z/cn.bin", "-smart_domain", "/opt/z/dom.bin", "-app_route", "bypass", "-app_list",
        "/opt/My App/app\n/usr/bin/-x\n", "-work_dir", "/var/lib/z/core", "-dns_cache"}},
  };
  for (const auto& c : cases) {
    // The request goes through the real parser rather than being filled in by hand, so each case
    // covers the way from JSON text to argument list.
    auto r = ParseStartRequest(Body(R"(["1.2.3.4:443","h.example:80"])", R"("s3cret")", "[]", c.settings,
                                    c.debug ? "true" : "false"));
    ASSERT_TRUE(r) << r.error().msg;
    auto args = CoreArgs(*r, f);
    EXPECT_EQ(args, c.want);
    // Other users can commonly read a process's arguments, so the token may travel only through
    // the descriptor. Searching inside each argument also catches a token embedded in a longer
    // one.
    for (const auto& a : args) EXPECT_EQ(a.find("s3cret"), std::string::npos);
  }
}

TEST(Routes, ReadsTheDefaultRoute) {
  struct Case {
    std::string out;
    std::optional<std::string> via, dev;
  } cases[] = {
      {"default via 192.0.2.2 dev eth0 proto dhcp src 192.0.2.1 metric 100 \n", "192.0.2.2", "eth0"},
      {"default via 10.0.0.1 dev wlan0 metric 600\ndefault via 10.1.0.1 dev eth1 metric 700\n", "10.0.0.1", "wlan0"},
      {"default dev ppp0 scope link \n", "", "ppp0"},
      {"", std::nullopt, std::nullopt},
      {"10.0.0.0/8 via 10.0.0.1 dev eth0\n", std::nullopt, std::nullopt},
      {"default via fe80::1 dev eth0\n", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto g = ParseDefaultRoute(c.out);
    // Fatal on a mismatch, so below this line a parsed route guarantees that the case has a via
    // and dev to compare with.
    ASSERT_EQ(g.has_value(), c.via.has_value()) << c.out;
    if (g) {
      EXPECT_EQ(g->via, *c.via);
      EXPECT_EQ(g->dev, *c.dev);
    }
  }
}

TEST(CrashLogs, BoundedPrivateAndReadOnlyByName) {
  TempDir d;
  // Limits of three logs and 100 bytes each. The test never creates the logs folder, so the store
  // has to.
  CrashLogStore store((d.p / "logs").string(), 3, 100);
  std::vector<std::string> names;
  for (int i = 0; i < 5; ++i) {
    // Each text is 206 bytes, a 6-byte heading and 200 copies of a letter that differs per log, so
    // the kept bytes tell which log they came from.
    auto n = store.Save("log " + std::to_string(i) + "\n" + std::string(200, char('a' + i)));
    ASSERT_TRUE(n) << n.error().msg;
    EXPECT_TRUE(CrashLogStore::IsLogName(*n)) << *n;
    names.push_back(*n);
  }
  struct stat st {};
  ASSERT_EQ(::stat((d.p / "logs").c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries, leaving just the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((d.p / "logs" / names.back()).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto listed = store.List();
  ASSERT_EQ(listed.size(), 3u);  // the two oldest are gone
  // Names were collected oldest first, so indexes 2 to 4 are the survivors. Only membership is
  // checked; the order of List is left open.
  for (int i = 2; i < 5; ++i) EXPECT_NE(std::find(listed.begin(), listed.end(), names[std::size_t(i)]), listed.end());
  auto text = store.Read(names.back());
  ASSERT_TRUE(text);
  // The fifth log was filled with 'e'. Cutting 206 bytes to 100 from the front loses the heading
  // and leaves letters only.
  EXPECT_EQ(*text, std::string(100, 'e'));  // the last 100 bytes
  // This file really exists beside the logs folder, so "../secret" would resolve to it. The
  // refusal below therefore has to come from the name and not from a missing file.
  std::ofstream(d.p / "secret") << "not a log";
  for (std::string bad : {"../secret", "/etc/passwd", "secret", "crash-00000000-000000-00000a.log",
                          "crash-20260101-000000-000001.log/..", ""})
    EXPECT_FALSE(store.Read(bad)) << bad;
}

// The files the build ships are read by the core's own loaders: real CN
// ranges (an address of a large CN block, none of a well-known non-CN one)
// and the domain list.
TEST(RouteData, ShippedFilesLoadInTheCore) {
  // Without the variable the path is relative, so the test then has to be started from the folder
  // that contains build/bin.
  const char* bin = std::getenv("ZV_BIN_DIR");
  const std::string data = std::string(bin ? bin : "build/bin") + "/service-data";
  auto set = zv::policyroute::LoadCidrFile(data + "/cn_cidr.bin");
  ASSERT_TRUE(set) << set.error().msg;
  EXPECT_TRUE(set->Contains(asio::ip::make_address("1.0.1.1")));      // APNIC CN block 1.0.1.0/24
  EXPECT_TRUE(set->Contains(asio::ip::make_address("223.5.5.5")));    // a CN public resolver
  EXPECT_TRUE(set->Contains(asio::ip::make_address("114.114.114.114")));
  EXPECT_FALSE(set->Contains(asio::ip::make_address("8.8.8.8")));
  EXPECT_FALSE(set->Contains(asio::ip::make_address("1.1.1.1")));
  // Declared before the matcher, so it is destroyed after it and the work folder outlasts the
  // matcher that was given it.
  TempDir d;
  auto m = zv::policyroute::NewBotdbDomainMatcher(data + "/domains.bin", (d.p / "work").string());
  ASSERT_NE(m, nullptr);
  EXPECT_TRUE(m->Match("www.baidu.com"));
  EXPECT_TRUE(m->Match("www.gov.cn"));
  EXPECT_FALSE(m->Match("www.example.com"));
}

namespace {

// A child running sleep, ended and reaped on scope exit whatever happened.
struct Sleeper {
  // The fork happens in this initializer, before the constructor body, so both processes enter
  // that body: the child sees 0 and the parent sees the child's pid.
  pid_t pid = ::fork();
  Sleeper() {
    // The child never leaves this branch. If exec fails, _exit ends it without running the test
    // program's exit handlers or flushing its copied buffers. The parent then polls for up to 200
    // × 10 ms, about 2 seconds, since until exec the child still shows the test program as its
    // executable.
    if (pid == 0) {
      ::execl("/bin/sleep", "sleep", "30", nullptr);
      ::_exit(127);
    }
    // exec has happened once /proc shows the new program.
    for (int i = 0; i < 200 && fs::read_symlink("/proc/" + std::to_string(pid) + "/exe").filename() != "sleep"; ++i)
      ::usleep(10000);
  }
  // This also works for a child that has already ended: as a zombie it keeps its pid until
  // waitpid, so the number cannot have passed to another process in between.
  ~Sleeper() {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  // Gives the kernel's start time for the process, in clock ticks since boot, as text. With the
  // pid it identifies one process even after pids are reused.
  std::string StartTime() const {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    // The second field is the program name in parentheses, which may itself contain spaces or
    // parentheses, so splitting starts after the last ')'.
    std::istringstream rest(stat.substr(stat.rfind(')') + 1));
    std::string field;
    // The first word left is field 3, the state, so counting from 3 leaves field 22, the start
    // time, in the variable.
    for (int i = 3; i <= 22; ++i) rest >> field;
    return field;
  }
  // Ended (a zombie until reaped) rather than running.
  bool Ended() const {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    // Skipping two characters passes the ')' and the space, and lands on the state letter. An
    // empty text means the process no longer has an entry in /proc.
    return stat.empty() || stat.substr(stat.rfind(')') + 2, 1) == "Z";
  }
};

}  // namespace

// A killed service's core is stopped by the next run, and only when the pid
// file still names that very process: a reused pid (another program, or the
// same program started later) is left alone.
TEST(LeftoverCore, StopsOnlyTheProcessNamed) {
  TempDir d;
  const std::string file = (d.p / "core.pid").string();
  // The temporary stream is closed at the end of the statement, so the complete line is on disk
  // before StopLeftover reads it. Opening it also truncates whatever an earlier step left.
  auto write = [&](pid_t pid, const std::string& start) { std::ofstream(file) << pid << " " << start << "\n"; };
  const auto grace = std::chrono::milliseconds(2000);

  // One child serves all the steps. Every refusal must leave it running, or the final stop would
  // prove nothing.
  Sleeper other;
  write(other.pid, other.StartTime());
  // Pid and start time are both right here, so only the differing program can be the reason to
  // leave the process alone.
  EXPECT_EQ(CoreSupervisor::StopLeftover(file, "/usr/bin/true", grace), std::nullopt) << "another program";
  EXPECT_FALSE(other.Ended());
  EXPECT_FALSE(fs::exists(file)) << "a stale file is dropped";

  // One clock tick off with the right program and pid, which isolates the start time check.
  write(other.pid, std::to_string(std::stoull(other.StartTime()) + 1));
  EXPECT_EQ(CoreSupervisor::StopLeftover(file, "/bin/sleep", grace), std::nullopt) << "another start time";
  EXPECT_FALSE(other.Ended());

  // Besides unreadable text, these name pid 1 with a wrong start time, a negative pid, which kill
  // would take as a whole process group, and a number above Linux's highest possible pid.
  for (std::string junk : {"", "garbage", "1 0", "-5 7", "999999999 1"}) {
    std::ofstream(file) << junk;
    EXPECT_EQ(CoreSupervisor::StopLeftover(file, "/bin/sleep", grace), std::nullopt) << junk;
  }
  EXPECT_FALSE(other.Ended());

  write(other.pid, other.StartTime());
  // Now pid, start time and program all agree, and the result names the process that was stopped.
  EXPECT_EQ(CoreSupervisor::StopLeftover(file, "/bin/sleep", grace), std::optional<pid_t>(other.pid));
  EXPECT_TRUE(other.Ended());
  EXPECT_EQ(CoreSupervisor::StopLeftover(file, "/bin/sleep", grace), std::nullopt) << "nothing named any more";
}

// The core runs as root: a program someone else could replace is refused.
TEST(CoreProgram, OnlyRootMayBeAbleToChangeIt) {
  TempDir d;
  // mkdtemp makes the folder 0700; this sets exactly 0755, whatever the umask, as the state each
  // case starts from and returns to.
  fs::permissions(d.p, fs::perms(0755));
  const fs::path prog = d.p / "zorviktun";
  std::ofstream(prog) << "#!/bin/sh\n";
  fs::permissions(prog, fs::perms(0755));
  // The baseline has to pass first, or the refusals below would say nothing. It needs the test to
  // run as root, since the files belong to whoever creates them. A sticky folder is acceptable
  // although others can write to it, because they cannot rename or remove entries they do not own.
  EXPECT_TRUE(CheckOnlyRootCanChange(prog.string())) << "root-owned 0755 under a sticky /tmp";

  struct Case {
    const char* what;
    // spoil breaks one condition and mend undoes exactly that. An ASSERT inside either lambda
    // returns from the lambda only: the test is marked failed, but the loop goes on.
    std::function<void()> spoil, mend;
  };
  const Case cases[] = {
      {"program writable by others", [&] { fs::permissions(prog, fs::perms(0757)); },
       [&] { fs::permissions(prog, fs::perms(0755)); }},
      {"program writable by its group", [&] { fs::permissions(prog, fs::perms(0775)); },
       [&] { fs::permissions(prog, fs::perms(0755)); }},
      {"program owned by a user", [&] { ASSERT_EQ(::chown(prog.c_str(), 65534, 0), 0); },
       [&] { ASSERT_EQ(::chown(prog.c_str(), 0, 0), 0); }},
      {"folder writable by others", [&] { fs::permissions(d.p, fs::perms(0777)); },
       [&] { fs::permissions(d.p, fs::perms(0755)); }},
      {"folder owned by a user", [&] { ASSERT_EQ(::chown(d.p.c_str(), 65534, 0), 0); },
       [&] { ASSERT_EQ(::chown(d.p.c_str(), 0, 0), 0); }},
  };
  for (const auto& c : cases) {
    c.spoil();
    auto r = CheckOnlyRootCanChange(prog.string());
    EXPECT_FALSE(r) << c.what;
    c.mend();
    // Passing again shows that the refusal came from this one change, and that the next case
    // starts from the baseline.
    EXPECT_TRUE(CheckOnlyRootCanChange(prog.string())) << c.what << " mended";
  }
  // Through a link, the program itself is what counts.
  fs::create_symlink(prog, d.p / "link");
  // Only the target is spoiled here; the folder holding both it and the link is back at 0755, so a
  // check that looked no further than the link's folder would miss it.
  fs::permissions(prog, fs::perms(0757));
  EXPECT_FALSE(CheckOnlyRootCanChange((d.p / "link").string()));
  // A path that does not exist counts as refused, so a caller cannot take absence for approval.
  EXPECT_FALSE(CheckOnlyRootCanChange((d.p / "missing").string()));
}
