// The VPN controller against real sockets on loopback: the start request
// (sorting, filtering, the do-not-route set, member order), the local
// service client against the testbed's fake service (including the elevated
// install through a stand-in pkexec), the control port's replies as states,
// errors and traffic, and the endpoint latency probe.
#include <gtest/gtest.h>
#include <QProcess>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTimer>

#include "app_env.h"
#include "core/applog.h"
#include "fakes.h"
#include "vpn/ping_server.h"
#include "vpn/vpn_controller.h"
#include "vpn/local_http.h"
#include "vpn/vpn_controller_desktop.h"

using zv::app::Global;
using zv::app::VPNControllerDesktop;
using zv::app::VPNContronller;
using zv::app::VPNError;
using zv::app::VPNState;
using zv::model::Json;
using zv::model::Server;
using zv::model::ServerMeta;
using namespace std::chrono_literals;

namespace {

// The delay decides whether a start request uses the endpoint: these tests pass 9999 for one
// without a measurement, while 2500 still counts as measured. The default type is one the probe
// accepts; tests pass "udp" for an endpoint that must be passed over.
ServerMeta endpoint(const std::string& address, int64_t delay,
                    const std::string& type = "tcp_socks") {
  ServerMeta m;
  m.vpn_type = type;
  m.net_type = "bgp";
  m.address = address;
  m.enable = true;
  m.delay = delay;
  return m;
}

// The id doubles as the city. The endpoints are taken by value and moved in, so later changes to
// the caller's list do not reach the server.
Server server(const std::string& id, std::vector<ServerMeta> meta) {
  Server s;
  s.server_id = id;
  s.city = id;
  s.country = "JP";
  s.vip = true;
  s.meta = std::move(meta);
  return s;
}

// get<std::string>() throws on an element that is not a string, so an array with a wrong member
// type fails the test instead of being converted.
std::vector<std::string> texts(const Json& array) {
  std::vector<std::string> out;
  for (const auto& e : array) out.push_back(e.get<std::string>());
  return out;
}

// The fake local service with its control port, on ports of its choosing.
class ServiceEnv : public zv::test::AppEnv {
 protected:
  // The order matters: the fake picks both of its ports, so it must be running before its base
  // address is known, and the control port can then only be learned by asking it over HTTP. A
  // failed ASSERT here leaves SetUp, and gtest then skips the test body.
  void SetUp() override {
    AppEnv::SetUp();
    ASSERT_TRUE(service_.start("zorvik-fake-service", {"--port", "0", "--control-port", "0"}));
    // The desktop controller is one instance shared by the tests, so each test points it at its
    // own fake. This also undoes an address that an earlier test left behind.
    VPNControllerDesktop::instance().setBaseUrl(service_.base());
    // An install is followed by up to twenty status checks, so the pause between them is cut to
    // keep those tests short.
    VPNControllerDesktop::instance().setInstallCheckInterval(1ms);
    vpn_.port = static_cast<quint16>(control()["port"].get<int>());
    // This shortens the pause between state polls. The expected number of polls stays 5 for each
    // second asked for, so waitVpnState must count polls rather than watch the clock.
    vpn_.pollInterval = 5ms;
  }
  Json control() { return zv::test::httpJson("GET", service_.base() + "/__testbed/control"); }
  Json requests() { return zv::test::httpJson("GET", service_.base() + "/__testbed/requests"); }
  // Tests send just the keys they want changed and rely on earlier ones staying set until a reset,
  // as when "run" is set once and "control_reply" then changes for each case.
  void mode(const Json& m) {
    zv::test::httpJson("POST", service_.base() + "/__testbed/mode",
                       QByteArray::fromStdString(m.dump()));
  }
  // Fetches the request log anew on each call and adds the comparison as 0 or 1. The log starts
  // over at a reset, so counts are relative to the last one.
  int count(const std::string& path) {
    int n = 0;
    for (const auto& r : requests()) n += r["path"] == path;
    return n;
  }

  zv::test::FakeProcess service_;
  VPNContronller vpn_;
};

// --- start request --------------------------------------------------------

TEST(IsIPAddress, DottedFourPartsEachUpTo255) {
  struct Case {
    const char* text;
    bool ip;
  } cases[] = {{"1.2.3.4", true},    {"0.0.0.0", true},      {"255.255.255.255", true},
               {"256.1.1.1", false}, {"1.2.3", false},       {"1.2.3.4.5", false},
               {"a.b.c.d", false},   {"1..3.4", false},      {"api.zorvik.test", false},
               {"-1.2.3.4", false},  {"1.2.3.4:443", false}, {"2001:db8::1", false},
               {"", false}};
  for (const auto& c : cases) EXPECT_EQ(zv::app::isIPAddress(c.text), c.ip) << c.text;
}

// Building the request needs no service, so these tests use the plain environment and call
// buildStartRequest directly.
class StartRequest : public zv::test::AppEnv {};

TEST_F(StartRequest, EndpointsSortedByDelayUnmeasuredLeftOutBackupAfterPrimary) {
  // Delays 300, 9999 and 80 become .3 (80), .1 (300), with .2 dropped. The backup's 50 is the
  // lowest of all and still comes third, because each server is sorted by itself and the primary's
  // endpoints go first.
  Server primary = server("p", {endpoint("10.0.0.1:443", 300), endpoint("10.0.0.2:443", 9999),
                                endpoint("10.0.0.3:443", 80)});
  Server backup = server("b", {endpoint("10.0.1.1:443", 50), endpoint("10.0.1.2:443", 2500)});
  struct Case {
    const char* name;
    const Server* primary;
    const Server* backup;
    std::vector<std::string> servers;
  } cases[] = {
      {"pair", &primary, &backup, {"10.0.0.3:443", "10.0.0.1:443", "10.0.1.1:443", "10.0.1.2:443"}},
      {"backup is primary: its addresses twice",
       &primary,
       &primary,
       {"10.0.0.3:443", "10.0.0.1:443", "10.0.0.3:443", "10.0.0.1:443"}},
  };
  for (const auto& c : cases) {
    // The ASSERT below leaves the test when no body was built, so the dereference after it never
    // touches a failed result.
    auto body = zv::app::buildStartRequest("tok", *c.primary, *c.backup);
    ASSERT_TRUE(body) << c.name << ": " << body.error().toStdString();
    EXPECT_EQ(texts((*body)["servers"]), c.servers) << c.name;
  }
  // The shared records are not reordered (probes may still write into them).
  EXPECT_EQ(primary.meta[0].address, "10.0.0.1:443");
  EXPECT_EQ(primary.meta[2].address, "10.0.0.3:443");
}

TEST_F(StartRequest, NoMeasuredEndpointIsNoAvailableServer) {
  Server a = server("a", {endpoint("10.0.0.1:443", 9999)});
  Server empty = server("e", {});
  // Two ways to end up with nothing: endpoints that are all unmeasured, and a primary without
  // endpoints whose backup has just an unmeasured one.
  EXPECT_EQ(zv::app::buildStartRequest("t", a, a).error(), "No available server");
  EXPECT_EQ(zv::app::buildStartRequest("t", empty, a).error(), "No available server");
}

TEST_F(StartRequest, DoNotRouteIsDottedAddressesInFirstInsertionOrder) {
  zv::net::API::doNotRoute = {"api.zorvik.test", "223.5.5.5", "1.12.12.12",
                              "223.5.5.5",       "256.1.1.1", "1.2.3"};
  Global::servers = std::make_shared<zv::app::ServerList>(zv::app::ServerList{
      server("s1", {endpoint("203.0.113.7:443", 80), endpoint("relay.zorvik.test:443", 90)}),
      server("s2", {endpoint("[2001:db8::1]:443", 70), endpoint("198.51.100.9:443", 60, "udp"),
                    endpoint("203.0.113.7:8443", 50), endpoint("1.12.12.12:443", 40),
                    endpoint("198.51.100.10:443", 9999)}),
  });
  auto body = zv::app::buildStartRequest("tok", (*Global::servers)[0], (*Global::servers)[1]);
  ASSERT_TRUE(body);
  EXPECT_EQ(texts((*body)["donotRoute"]),
            (std::vector<std::string>{"223.5.5.5", "1.12.12.12", "203.0.113.7", "198.51.100.10"}));
}

TEST_F(StartRequest, MembersInOrderWithSettingsAndDebugFlag) {
  Server only = server("s", {endpoint("203.0.113.7:443", 12)});
  Global::servers = std::make_shared<zv::app::ServerList>(zv::app::ServerList{only});
  zv::net::API::doNotRoute = {"223.5.5.5", "223.6.6.6", "1.12.12.12", "120.53.53.53",
                              "api.zorvik.test"};
  for (bool debug : {false, true}) {
    Global::isDebug = debug;
    auto body = zv::app::buildStartRequest("the-token", only, only);
    ASSERT_TRUE(body);
    // Comparing the dumped text instead of parsed values pins the order and spelling of the
    // members, which a comparison by key would let change unnoticed. The one endpoint appears
    // twice because the same server is both primary and backup.
    std::string expected =
        std::string(R"({"servers":["203.0.113.7:443","203.0.113.7:443"],"token":"the-token",)") +
        R"("donotRoute":["223.5.5.5","223.6.6.6","1.12.12.12","120.53.53.53","203.0.113.7"],)" +
        R"("settings":{"enableSmartRoute":true,"dns":"","disableTUN":false,"socks5Proxy":""},)" +
        R"("is_debug":)" + (debug ? "true" : "false") + R"(,"blockSwitch":false,"allowLan":true})";
    EXPECT_EQ(body->dump(), expected);
  }
  // The flag is shared by the whole process, so it is put back for the tests that follow.
  Global::isDebug = false;
}

// --- local service client -------------------------------------------------

TEST_F(ServiceEnv, StartPostsTheBodyAndStopReachesTheService) {
  Server only = server("s", {endpoint("203.0.113.7:443", 12)});
  Global::servers = std::make_shared<zv::app::ServerList>(zv::app::ServerList{only});
  std::vector<QString> lines;
  zv::app::setLogObserver([&](const QString& l) { lines.push_back(l); });
  auto error = QCoro::waitFor(vpn_.vpnStart("secret-token", only, only));
  // The observer holds a reference to the local vector, so it has to be removed before the vector
  // goes out of scope.
  zv::app::setLogObserver(nullptr);
  EXPECT_FALSE(error) << error->message.toStdString();
  // The last log entry is the start request itself: reading the log through the testbed adds no
  // entry of its own.
  Json sent = requests().back();
  EXPECT_EQ(sent["path"], "/start");
  EXPECT_EQ(sent["body"]["token"], "secret-token");
  EXPECT_EQ(texts(sent["body"]["servers"]),
            (std::vector<std::string>{"203.0.113.7:443", "203.0.113.7:443"}));
  // The account token never reaches the log.
  for (const QString& l : lines) EXPECT_FALSE(l.contains("secret-token")) << l.toStdString();
  QCoro::waitFor(vpn_.vpnStop());
  EXPECT_EQ(requests().back()["path"], "/stop");
}

TEST_F(ServiceEnv, StartFailures) {
  Server only = server("s", {endpoint("203.0.113.7:443", 12)});
  Server none = server("n", {endpoint("203.0.113.8:443", 9999)});
  // Nothing qualifies: nothing is posted.
  auto error = QCoro::waitFor(vpn_.vpnStart("t", none, none));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->message, "No available server");
  // The error alone would not show that the request was stopped before sending; the service's own
  // log does.
  EXPECT_EQ(count("/start"), 0);
  // The service refuses.
  mode({{"start_status", 500}});
  error = QCoro::waitFor(vpn_.vpnStart("t", only, only));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->message, "VPN service response error: 500");
  // The service is not there.
  VPNControllerDesktop::instance().setBaseUrl("http://127.0.0.1:" +
                                              QString::number(zv::test::freePort()));
  // freePort() gives a port without a listener, so the connection is refused. The text after the
  // prefix is left open, hence the startsWith check.
  error = QCoro::waitFor(vpn_.vpnStart("t", only, only));
  ASSERT_TRUE(error);
  EXPECT_TRUE(error->message.startsWith("VPN service unreachable")) << error->message.toStdString();
}

// --- control port ---------------------------------------------------------

TEST_F(ServiceEnv, ControlRepliesAsStateErrorAndTraffic) {
  // Each reply is read three times, and the reads succeed or fail separately. Usage is data_in
  // plus data_out (1024 + 512 = 1536), and the 5000000000 pair needs a 64-bit sum. Status 9 with
  // error 2 fails both of those reads while usage is still 0. With the status as the string "2",
  // the error still reads as noError, but usage fails because the counters are absent.
  struct Case {
    const char* reply;
    std::optional<VPNState> state;  // none: the read fails
    std::optional<VPNError> error;
    std::optional<int64_t> usage;
  } cases[] = {
      {R"({"status":2,"error":0,"data_in":1024,"data_out":512})", VPNState::connected,
       VPNError::noError, 1536},
      {R"({"status":1,"error":0,"data_in":0,"data_out":0})", VPNState::connecting,
       VPNError::noError, 0},
      {R"({"status":5,"error":3,"data_in":7,"data_out":0})", VPNState::closed,
       VPNError::tooManyDevice, 7},
      {R"({"status":6,"error":1,"data_in":0,"data_out":0})", VPNState::changing,
       VPNError::outOfTraffic, 0},
      {R"({"status":7,"error":4,"data_in":0,"data_out":0})", VPNState::waitClose,
       VPNError::userDisabled, 0},
      {R"({"status":8,"error":5,"data_in":0,"data_out":0})", VPNState::notalive,
       VPNError::serverUnreachable, 0},
      {R"({"status":0,"error":0,"data_in":5000000000,"data_out":5000000000})", VPNState::idle,
       VPNError::noError, 10000000000},
      // Outside the lists: the read fails.
      {R"({"status":9,"error":2,"data_in":0,"data_out":0})", std::nullopt, std::nullopt, 0},
      {R"({"status":-1,"error":6,"data_in":0,"data_out":0})", std::nullopt, std::nullopt, 0},
      // Not a status object.
      {R"({"status":"2","error":0})", std::nullopt, VPNError::noError, std::nullopt},
      {"not json", std::nullopt, std::nullopt, std::nullopt},
      {"[1,2]", std::nullopt, std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt, std::nullopt},
  };
  // Without a running core nothing listens on the control port, and the reads would give notalive
  // instead of the reply under test.
  mode({{"run", true}});
  for (const auto& c : cases) {
    mode({{"control_reply", c.reply}});
    auto state = QCoro::waitFor(vpn_.getState());
    auto error = QCoro::waitFor(vpn_.getError());
    auto usage = QCoro::waitFor(vpn_.getVPNDataUsage());
    EXPECT_EQ(state.hasValue(), c.state.has_value()) << c.reply;
    // Both sides are tested before the dereference, so a mismatch reported by the check above does
    // not go on to read an empty value.
    if (state && c.state) EXPECT_EQ(*state, *c.state) << c.reply;
    EXPECT_EQ(error.hasValue(), c.error.has_value()) << c.reply;
    if (error && c.error) EXPECT_EQ(*error, *c.error) << c.reply;
    EXPECT_EQ(usage.hasValue(), c.usage.has_value()) << c.reply;
    if (usage && c.usage) EXPECT_EQ(*usage, *c.usage) << c.reply;
  }
  EXPECT_EQ(zv::app::toString(VPNState::waitClose), "VPNState.waitClose");
  EXPECT_EQ(zv::app::toString(VPNError::tooManyDevice), "VPNError.tooManyDevice");
}

TEST_F(ServiceEnv, UnreachableOrSilentCoreReadsAsNotAlive) {
  // No core: the port refuses.
  ASSERT_FALSE(control()["listening"].get<bool>());
  // A refused connection is an answer, not a failure: the three reads give notalive, noError and
  // 0. A reply that cannot be parsed, by contrast, makes the read fail.
  EXPECT_EQ(*QCoro::waitFor(vpn_.getState()), VPNState::notalive);
  EXPECT_EQ(*QCoro::waitFor(vpn_.getError()), VPNError::noError);
  EXPECT_EQ(*QCoro::waitFor(vpn_.getVPNDataUsage()), 0);
  // (The crash logs are the service's, which runs.)
  // A core that accepts and never answers (the fake holds it for 5 s): the
  // read gives up at its bound instead of waiting on the core.
  mode({{"run", true}, {"control_silent", true}});
  // The bound has to stay well below the fake's 5 s hold; otherwise the core's side could end the
  // read first and the timeout would go untested.
  vpn_.readTimeout = 300ms;
  auto state = QCoro::waitFor(vpn_.getState());
  ASSERT_TRUE(state) << state.error().toStdString();
  EXPECT_EQ(*state, VPNState::notalive);
}

// Crash logs come from the service, which shows them to allowed users only
// (the core's control port is open to every local user and serves none).
TEST_F(ServiceEnv, CrashLogsAreReadFromTheService) {
  auto none = QCoro::waitFor(vpn_.getCrashLog());
  // The result has two layers, and both are checked before use. Having no logs is an empty list,
  // not an absent one.
  ASSERT_TRUE(none && *none);
  EXPECT_TRUE((*none)->isEmpty());
  QTemporaryDir logs;
  const QString a = "crash-20261215-101010-000001.log", b = "crash-20261216-010203-000002.log";
  // The older name is written first and the newer file is left empty, so the expected {b, a} shows
  // that newer names come first and that an empty log is still listed.
  for (const auto& [name, text] : {std::pair{a, QByteArray("first\nsecond")}, std::pair{b, QByteArray()}}) {
    QFile f(logs.path() + "/" + name);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(text);
  }
  mode({{"log_dir", logs.path().toStdString()}, {"run", true}});
  auto names = QCoro::waitFor(vpn_.getCrashLog());
  ASSERT_TRUE(names && *names);
  EXPECT_EQ(**names, (QStringList{b, a}));
  EXPECT_EQ(QCoro::waitFor(vpn_.getCrashLogContent(a)), std::optional<QString>("first\nsecond"));
  // A name that climbs out of the log folder gives an empty text, not an absent value, so a caller
  // sees the same as for an empty log.
  EXPECT_EQ(QCoro::waitFor(vpn_.getCrashLogContent("../" + a)), std::optional<QString>(""));
  EXPECT_EQ(control()["other_requests"], 0) << "nothing asked of the core's port";
}

// A program of another local user on the service's port (the service down or
// not installed yet) gets no byte of the start request, the token least of all;
// one on the core's port is not believed. The app says so.
TEST_F(ServiceEnv, AnotherUsersListenerGetsNoTokenAndIsNotBelieved) {
  QTemporaryDir dir;
  // QTemporaryDir is open to its owner alone, but the script runs as another user and has to
  // create its file in here.
  QFile::setPermissions(dir.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner |
                                        QFileDevice::ReadOther | QFileDevice::WriteOther | QFileDevice::ExeOther);
  const QString heard = dir.path() + "/heard";
  const char* script = R"(
import socket, sys
s = socket.socket()
s.bind(("127.0.0.1", 0))
s.listen(16)
print(s.getsockname()[1], flush=True)
out = open(sys.argv[1], "ab")
while True:
    c, _ = s.accept()
    c.settimeout(2)
    try:
        d = c.recv(65536)
        out.write(d)
        out.flush()
        c.sendall(b'HTTP/1.1 200 OK\r\nContent-Length: 48\r\n\r\n{"status":2,"error":0,"data_in":1,"data_out":1}')
    except Exception:
        pass
    c.close()
)";
  QProcess squatter;
  // setpriv switches the child to another user and group, which needs a test process with the
  // privileges to do so. If that fails, no port is printed and the next check shows the child's
  // error output.
  squatter.start("setpriv", {"--reuid=nobody", "--regid=nogroup", "--clear-groups", "/usr/bin/python3", "-c", script, heard});
  // The script prints its port after listen() and flushes it, so once this line can be read,
  // connections are being accepted.
  ASSERT_TRUE(squatter.waitForReadyRead(10000)) << squatter.readAllStandardError().toStdString();
  const int port = squatter.readLine().trimmed().toInt();
  ASSERT_GT(port, 0);
  auto& desktop = VPNControllerDesktop::instance();
  desktop.setBaseUrl("http://127.0.0.1:" + QString::number(port));
  EXPECT_FALSE(QCoro::waitFor(desktop.checkServiceRunning()));
  // The callback marks the moment an install begins. It fails the test when called, because an
  // install cannot help while somebody else holds the port.
  auto install = QCoro::waitFor(desktop.startDaemonService([] { ADD_FAILURE() << "no installer for a taken port"; }));
  ASSERT_TRUE(install);
  EXPECT_EQ(install->message, zv::app::untrustedServiceText());
  // The token is a distinctive text so that it can be searched for in whatever the script
  // recorded.
  Json body = {{"servers", {"203.0.113.7:443"}}, {"token", "tok-SECRET-71"}, {"donotRoute", Json::array()}};
  auto start = QCoro::waitFor(desktop.vpnStart(body));
  ASSERT_TRUE(start);
  EXPECT_EQ(start->message, zv::app::untrustedServiceText());
  EXPECT_FALSE(QCoro::waitFor(vpn_.getCrashLog()));
  // The same listener now plays the core. Its reply carries status 2, which would read as
  // connected if it were accepted.
  vpn_.port = quint16(port);
  auto state = QCoro::waitFor(vpn_.getState());
  ASSERT_FALSE(state) << "the squatter's status was believed";
  EXPECT_EQ(state.error(), zv::app::untrustedServiceText());
  squatter.kill();
  // Waiting for the process to end means nothing more can be written to the file before it is
  // read.
  squatter.waitForFinished(5000);
  QFile f(heard);
  QByteArray got = f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
  EXPECT_FALSE(got.contains("tok-SECRET")) << got.toStdString();
  EXPECT_TRUE(got.isEmpty()) << got.toStdString();
  desktop.setBaseUrl(service_.base());
}

TEST_F(ServiceEnv, WaitVpnStatePollsFiveTimesPerSecondUntilConnectedOrClosed) {
  // Staying in connecting uses up the whole budget: 3 s at 5 polls a second is 15. With connect_ms
  // 0 the first poll already finds connected or closed, and the wait ends after 1.
  struct Case {
    Json mode;
    int seconds;
    VPNState last;
    int polls;
  } cases[] = {
      {{{"outcome", "stay"}}, 3, VPNState::connecting, 15},
      {{{"outcome", "connect"}, {"connect_ms", 0}}, 3, VPNState::connected, 1},
      {{{"outcome", "fail"}, {"error", 3}, {"connect_ms", 0}}, 2, VPNState::closed, 1},
  };
  for (const auto& c : cases) {
    zv::test::httpJson("POST", service_.base() + "/__testbed/reset", "{}");
    Json m = c.mode;
    // The reset above cleared the poll counter but also stopped the core, so each case has to
    // start it again.
    m["run"] = true;
    mode(m);
    std::vector<VPNState> seen;
    auto last =
        QCoro::waitFor(vpn_.waitVpnState(c.seconds, [&](VPNState s) { seen.push_back(s); }));
    ASSERT_TRUE(last) << c.mode.dump() << ": " << last.error().toStdString();
    EXPECT_EQ(*last, c.last) << c.mode.dump();
    // The callback runs once for each poll, not once for each change: the "stay" case reports
    // connecting 15 times. The fake's own counter then confirms that each call was a real request.
    EXPECT_EQ(static_cast<int>(seen.size()), c.polls) << c.mode.dump();
    EXPECT_EQ(control()["status_requests"], c.polls) << c.mode.dump();
  }
  // No core at all: every poll reads notalive and all of them are made.
  zv::test::httpJson("POST", service_.base() + "/__testbed/reset", "{}");
  // notalive does not end the wait early, since a core may still be starting. A null callback is
  // accepted.
  auto last = QCoro::waitFor(vpn_.waitVpnState(1, nullptr));
  ASSERT_TRUE(last);
  EXPECT_EQ(*last, VPNState::notalive);
}

// --- elevated install -----------------------------------------------------

class Install : public ServiceEnv {
 protected:
  // The fake service is started first, under the normal PATH. After that PATH holds just an empty
  // folder, so pkexec is found only when a test writes a stub, and an installed one can never run.
  void SetUp() override {
    ServiceEnv::SetUp();
    ASSERT_TRUE(bin_.isValid());
    oldPath_ = qgetenv("PATH");
    qputenv("PATH", bin_.path().toLocal8Bit());
    argsFile_ = bin_.path() + "/args";
  }
  void TearDown() override {
    qputenv("PATH", oldPath_);
    // The installer is held by the shared controller, and a test may have replaced it, so the
    // platform's own is put back.
    VPNControllerDesktop::instance().setServiceInstaller(zv::app::platform::serviceInstaller());
    ServiceEnv::TearDown();
  }
  // A stand-in for pkexec: records its arguments, runs `body`.
  void stub(const QString& body) {
    QFile f(bin_.path() + "/pkexec");
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    // printf repeats its format for each argument, which gives one argument a line for stubArgs()
    // to split. With PATH cut down, a body can use shell built-ins such as echo and exit but no
    // outside programs.
    f.write(("#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + argsFile_ + "'\n" + body + "\n").toUtf8());
    f.close();
    f.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
  }
  // An empty list means that the stub never ran or got no arguments. Tests that care about the
  // difference check whether the file exists.
  QStringList stubArgs() {
    QFile f(argsFile_);
    if (!f.open(QIODevice::ReadOnly)) return {};
    return QString::fromUtf8(f.readAll()).split('\n', Qt::SkipEmptyParts);
  }
  // Counts how often the install step is announced, so tests can tell an error before the install
  // (0) from one during or after it (1).
  std::optional<zv::app::VPNErrorInfo> start(int* startingCalls) {
    return QCoro::waitFor(vpn_.startDaemonService([startingCalls] { ++*startingCalls; }));
  }

  QTemporaryDir bin_;
  QByteArray oldPath_;
  QString argsFile_;
};

TEST_F(Install, RunningServiceNeedsNoInstall) {
  // The stub would succeed if called, so the missing arguments file proves that the running
  // service was enough.
  stub("exit 0");
  int starting = 0;
  EXPECT_FALSE(start(&starting));
  EXPECT_EQ(starting, 0);
  EXPECT_FALSE(QFile::exists(argsFile_)) << "no process was started";
}

TEST_F(Install, WithoutPkexecTheStartFailsWithAClearError) {
  mode({{"status_code", 503}});
  int starting = 0;
  auto error = start(&starting);
  ASSERT_TRUE(error);
  EXPECT_TRUE(error->message.contains("pkexec")) << error->message.toStdString();
  // The start is announced before the program is known to be launchable, so the count is 1 even
  // though nothing ran.
  EXPECT_EQ(starting, 1);
}

TEST_F(Install, RefusedElevationGivesItsMessage) {
  mode({{"status_code", 503}});
  stub("echo 'Error executing command as another user: Request dismissed' >&2\nexit 126");
  int starting = 0;
  auto error = start(&starting);
  ASSERT_TRUE(error);
  // The message is the stub's error output without the newline that echo adds; the exit code 126
  // does not appear in it.
  EXPECT_EQ(error->message, "Error executing command as another user: Request dismissed");
  EXPECT_EQ(starting, 1);
  QString folder = QCoreApplication::applicationDirPath() + "/";
  // The service binary is looked for beside the application. It need not exist here, because the
  // stub records the path without running it.
  EXPECT_EQ(stubArgs(), (QStringList{folder + "zorvik-service", "install"}));
}

TEST_F(Install, InstalledServiceIsWaitedForTwentyChecks) {
  mode({{"status_code", 503}});
  // The installer reports success while the service keeps answering 503, so the checks run out and
  // the generic error is given.
  stub("exit 0");
  int starting = 0;
  auto error = start(&starting);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->message, "start service failed");
  // One check before the install, twenty after it.
  EXPECT_EQ(count("/status"), 21);

  // An installer that brings the service up: the first check after it passes.
  zv::test::httpJson("POST", service_.base() + "/__testbed/reset", "{}");
  // The reset emptied the request log as well, so the count of 2 below is one check before the
  // install and one after it.
  mode({{"status_code", 503}});
  stub("curl -s -o /dev/null -X POST -d '{\"status_code\":200}' '" + service_.base() +
       "/__testbed/mode'\nexit 0");
  // The body calls curl, so the normal PATH is needed again. The stub's folder comes first and
  // hides an installed pkexec.
  qputenv("PATH", (bin_.path() + ":" + oldPath_).toLocal8Bit());
  EXPECT_FALSE(start(&starting));
  EXPECT_EQ(count("/status"), 2);
}

// The package's service: the app is told what helps and never runs pkexec,
// whatever the service answers; with the package's mark gone, the app
// installs as before.
TEST_F(Install, PackagedServiceIsNeverInstalledByTheApp) {
  stub("exit 0");
  QTemporaryDir appDir;
  ASSERT_TRUE(appDir.isValid());
  const QString folder = appDir.path() + "/";
  EXPECT_EQ(zv::app::platform::serviceInstallerIn(folder).program, "pkexec");
  // The file is left empty: its presence beside the application is what turns the installer off,
  // and an empty program stands for "do not install".
  QFile marker(folder + zv::app::platform::kSystemServiceMarker);
  ASSERT_TRUE(marker.open(QIODevice::WriteOnly));
  marker.close();
  const auto installer = zv::app::platform::serviceInstallerIn(folder);
  EXPECT_TRUE(installer.program.isEmpty());
  auto& desktop = VPNControllerDesktop::instance();
  desktop.setServiceInstaller(installer);

  const QString user = zv::app::platform::userName();
  EXPECT_FALSE(user.isEmpty());
  // 403 means that the service runs but refuses this user, so the help is about joining the group.
  // The other codes mean that the service itself needs attention, so they share one text.
  struct Case {
    int status;
    QString text;
  } cases[] = {
      {403, VPNControllerDesktop::notInGroupText(user)},  // not a member of the group
      {503, VPNControllerDesktop::systemServiceDownText()},
      {500, VPNControllerDesktop::systemServiceDownText()},
  };
  for (const auto& c : cases) {
    mode({{"status_code", c.status}});
    int starting = 0;
    auto error = start(&starting);
    ASSERT_TRUE(error) << c.status;
    EXPECT_EQ(error->message, c.text) << c.status;
    EXPECT_TRUE(error->message.contains(c.status == 403 ? "gpasswd -a " + user + " zorvikvpn" : "systemctl"));
    EXPECT_EQ(starting, 0) << c.status;
    EXPECT_FALSE(QFile::exists(argsFile_)) << "pkexec ran for " << c.status;
  }
  // Nothing listens at all: the service is down.
  QTcpServer closed;
  // Listening on port 0 and closing again gives a port number that was free a moment ago, so a
  // connection to it is refused.
  ASSERT_TRUE(closed.listen(QHostAddress::LocalHost, 0));
  const QString base = "http://127.0.0.1:" + QString::number(closed.serverPort());
  closed.close();
  desktop.setBaseUrl(base);
  int starting = 0;
  auto error = start(&starting);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->message, VPNControllerDesktop::systemServiceDownText());
  EXPECT_FALSE(QFile::exists(argsFile_));
  // Running: nothing to say.
  desktop.setBaseUrl(service_.base());
  mode({{"status_code", 200}});
  EXPECT_FALSE(start(&starting));
  EXPECT_EQ(starting, 0);
}

// --- latency probe ----------------------------------------------------------

// A loopback server for probes: answers the first bytes at once, closes at
// once, or keeps silent.
class ProbeTarget : public QObject {
 public:
  enum Kind { Answer, Close, Silent };
  explicit ProbeTarget(Kind kind) : kind_(kind) {
    server_.listen(QHostAddress::LocalHost, 0);
    connect(&server_, &QTcpServer::newConnection, this, [this] {
      // Several connections can be waiting behind one signal, so the queue is emptied until it
      // gives null. The sockets stay owned by the server; the vector holds plain pointers.
      while (QTcpSocket* s = server_.nextPendingConnection()) {
        sockets_.push_back(s);
        if (kind_ == Close) {
          s->close();
          continue;
        }
        // Received bytes are appended across connections, so the exact comparison in ProbeResults
        // works because this target was probed once by then.
        connect(s, &QTcpSocket::readyRead, this, [this, s] {
          received += s->readAll();
          if (kind_ == Answer) s->write("ok");
        });
      }
    });
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(server_.serverPort()); }
  QByteArray received;

 private:
  Kind kind_;
  QTcpServer server_;
  std::vector<QTcpSocket*> sockets_;
};

TEST(PingRounding, HalfOfTheElapsedMillisecondsHalvesAwayFromZero) {
  struct Case {
    // 85 / 2 = 42.5 gives 43, 4999 / 2 = 2499.5 gives 2500, and -3 / 2 = -1.5 gives -2. Plain
    // integer division would give 42, 2499 and -1.
    int64_t elapsed, delay;
  } cases[] = {{85, 43}, {84, 42}, {1, 1}, {0, 0}, {3, 2}, {4999, 2500}, {5000, 2500}, {-3, -2}};
  for (const auto& c : cases)
    EXPECT_EQ(zv::app::PingServer::halfRounded(c.elapsed), c.delay) << c.elapsed;
}

class Ping : public zv::test::AppEnv {
 protected:
  void SetUp() override {
    AppEnv::SetUp();
    zv::app::PingServer::readTimeout = 300ms;
  }
  void TearDown() override {
    // The timeout is shared by the whole process, so the long value is restored for later tests.
    zv::app::PingServer::readTimeout = 5000ms;
    AppEnv::TearDown();
  }
};

TEST_F(Ping, ProbeResults) {
  ProbeTarget answer(ProbeTarget::Answer), closing(ProbeTarget::Close), silent(ProbeTarget::Silent);
  const std::string refused = "127.0.0.1:" + std::to_string(zv::test::freePort());
  // A peer that closes still counts as measured. Silence gives 2500 even with the 300 ms timeout,
  // so that value is fixed and not half of the time waited. A refused connection, or an address
  // with no port, a non-numeric port, one above 65535 or no host, replaces the old 40 with 9999.
  struct Case {
    std::string address;
    const char* kind;
    int64_t before;
    // -1: a measured value (below 2500).
    int64_t delay;
  } cases[] = {
      {answer.address(), "tcp_socks", 9999, -1},   {closing.address(), "tcp_socks", 9999, -1},
      {silent.address(), "tcp_socks", 9999, 2500}, {refused, "tcp_socks", 40, 9999},
      {"127.0.0.1", "tcp_socks", 40, 9999},        {"127.0.0.1:http", "tcp_socks", 40, 9999},
      {"127.0.0.1:70000", "tcp_socks", 40, 9999},  {":443", "tcp_socks", 40, 9999},
  };
  for (const auto& c : cases) {
    ServerMeta m = endpoint(c.address, c.before, c.kind);
    int64_t got = QCoro::waitFor(zv::app::PingServer::ping(m));
    // The probe both returns the delay and writes it into the record it was given, so the record
    // has to outlive the probe.
    EXPECT_EQ(m.delay, got) << c.address;
    if (c.delay < 0) {
      EXPECT_GE(got, 0) << c.address;
      EXPECT_LT(got, 2500) << c.address;
    } else {
      EXPECT_EQ(got, c.delay) << c.address;
    }
  }
  // The probe message, byte for byte.
  EXPECT_EQ(answer.received, QByteArray::fromHex("0308000102030405060708"));
  // Another kind of endpoint is not probed and keeps its delay.
  ServerMeta other = endpoint(answer.address(), 123, "udp");
  // The returned 9999 and the kept 123 differ on purpose: skipping an endpoint must not wipe a
  // delay it already had.
  EXPECT_EQ(QCoro::waitFor(zv::app::PingServer::ping(other)), 9999);
  EXPECT_EQ(other.delay, 123);
}

TEST_F(Ping, ServerCompletesWithTheFirstResultAndTheRestWriteLater) {
  // Long enough that the answering endpoint is always first.
  zv::app::PingServer::readTimeout = 2000ms;
  ProbeTarget answer(ProbeTarget::Answer), silent(ProbeTarget::Silent);
  auto list = std::make_shared<zv::app::ServerList>(zv::app::ServerList{
      server("a", {endpoint(silent.address(), 9999), endpoint(answer.address(), 9999)}),
      server("empty", {}),
      server("b", {endpoint(silent.address(), 9999)}),
  });
  // This returns with the first endpoint's result while the probe of the silent one goes on and
  // writes into the list later. The checks right after it therefore have to run within the 2 s
  // timeout.
  int64_t first = QCoro::waitFor(Global::pingSignalServer(list, (*list)[0]));
  EXPECT_LT(first, 2500) << "the answering endpoint comes first";
  EXPECT_EQ((*list)[0].meta[1].delay, first);
  EXPECT_EQ((*list)[0].meta[0].delay, 9999) << "the silent one is still waiting";
  // A server without endpoints has no probe to wait for, so it gives 9999 instead of hanging.
  EXPECT_EQ(QCoro::waitFor(Global::pingSignalServer(list, (*list)[1])), 9999);

  // The whole list: done when every server has a first result, each
  // endpoint with its own.
  QCoro::waitFor(Global::pingServer(list));
  // Server "b" has just a silent endpoint, so the call above lasts until its timeout. By then the
  // silent probe of "a" has run out as well, and both read 2500.
  EXPECT_EQ((*list)[0].meta[0].delay, 2500);
  EXPECT_EQ((*list)[2].meta[0].delay, 2500);
  EXPECT_LT((*list)[0].meta[1].delay, 2500);
}

}  // namespace
