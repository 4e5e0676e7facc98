// The app's real client, state and screens' logic against a backend that
// answers the sign-in, user-info and server-list calls with missing keys,
// wrong types, bodies that are not JSON, and huge bodies. Each case must end
// (bounded wait) in the outcome the screens define: "密码错误" on the login
// page; the introduction, not the main window or a crash, at start-up.
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QSignalSpy>
#include <QTest>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "core/applog.h"
#include "core/cookie_store.h"
#include "core/global.h"
#include "core/prefs.h"
#include "fake_world.h"
#include "net/api.h"
#include "net/tls.h"
#include "ui/app_setup.h"
#include "ui/account_controller.h"
#include "ui/code_pages.h"
#include "ui/find_account_controller.h"
#include "ui/login_controller.h"
#include "ui/shell.h"

namespace {

using zv::model::Json;
// The limit applies to each wait separately, and qWaitFor returns as soon as its condition holds,
// so 90 seconds is spent only when a call does not end.
constexpr int kBoundMs = 90000;  // no case may take longer: a hang fails
// 50 * 1,048,576 = 52,428,800 bytes. The operand is a size_t before the shift, so the arithmetic
// is done in that type.
constexpr size_t kHuge = size_t{50} << 20;
// A content type the fake backend never compresses.
constexpr const char* kRaw = "application/octet-stream";

// Baseline user record. Each call parses a new value, so a caller may change its copy without
// touching other cases. The token "t0k" is what the HugeValid tests look for afterwards, so change
// both together.
Json validUser() {
  return Json::parse(R"({"meta":{"id":1001,"user_id":"ZV1001","total_traffic":100,
    "used_traffic":1,"sub_expire":1900000000,"registe":1700000000,"email":"demo@zorvik.test",
    "token":"t0k","disable":false,"time_zone":28800},
    "open":{"picture":"","sub":"","email":"","email_verified":false}})");
}
// Baseline for a single server, not a list. Cases wrap it in Json::array to form the "data" the
// client expects; servers_data_object passes it bare on purpose.
Json validServer() {
  return Json::parse(R"({"server_id":"jp-1","info":"x","city":"东京","country":"JP","vip":true,
    "index":1,"meta":[{"vpn_type":"tcp_socks","net_type":"bgp","address":"127.0.0.1:7443",
    "enable":true}]})");
}
// The valid user record with one change: `key` in "meta" set to `value`,
// or removed when `value` is discarded.
Json userWith(const char* key, Json value) {
  // Only keys under "meta" can be changed here; "open" stays as it is. For example userWith("id",
  // "1001") turns the number 1001 into text and leaves the rest valid, so the client's error must
  // name "id".
  Json u = validUser();
  // A discarded value is not JSON null: passing nullptr stores a null under the key, while passing
  // kRemove deletes the key. The two are different faults.
  if (value.is_discarded())
    u["meta"].erase(key);
  else
    u["meta"][key] = std::move(value);
  return u;
}
// Server keys sit at the top level, unlike the user's, so serverWith("meta", x) replaces the whole
// list of endpoints rather than a field inside it.
Json serverWith(const char* key, Json value) {
  Json s = validServer();
  if (value.is_discarded())
    s.erase(key);
  else
    s[key] = std::move(value);
  return s;
}
// Marker for userWith and serverWith meaning "delete this key". No real JSON text yields this type
// as a value, so it cannot be mistaken for data.
const Json kRemove = Json(Json::value_t::discarded);

// deepArray(3) is "[[[]]]". With 200000 it is only 400,000 bytes, so nesting, not size, is what
// strains a parser that recurses once per level.
std::string deepArray(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// One row of a sweep. The fault is kept without "path" and "count", because arm() adds them just
// before use.
struct Case {
  std::string name;
  std::string path;
  Json fault;  // the backend's answer (status, json/body, pad_bytes)
  // BadLogin compares this with a whole log line; BadStart first puts "init after auth failed: "
  // in front of it, so its rows hold only the tail of the line.
  std::string expect;
};

// GoogleTest finds this overload by argument-dependent lookup and uses it when it reports a
// parameter. Without it, the report would show the raw bytes of the struct.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// Shared fixture for three suites. GoogleTest runs the suite set-up and tear-down once for each
// derived class, so the static pointers are refilled for each suite, while lines_ belongs to a
// single test. HugeValid derives from it too but uses TEST_F, so its tests have no parameter and
// must not call GetParam().
class BadBackend : public ::testing::TestWithParam<Case> {
 protected:
  // The steps depend on each other: the fake backend has to be running before its settings are
  // written, setupApp reads the result, and the cookie is fetched last. A failed ASSERT here
  // leaves the later members unset.
  static void SetUpTestSuite() {
    world_ = new zv::test::FakeWorld;
    ASSERT_TRUE(world_->start());
    setup_ = new zv::ui::AppSetup(zv::ui::setupApp(world_->writeSettings()));
    ASSERT_TRUE(setup_->error.isEmpty()) << setup_->error.toStdString();
    cookie_ = world_->demoCookie();
    ASSERT_FALSE(cookie_.isEmpty());
  }
  static void TearDownTestSuite() {
    // Reverse order of creation: the set-up was built from the world's settings, so the world goes
    // last.
    delete setup_;
    delete world_;
  }
  void SetUp() override {
    world_->reset();
    // The observer is installed after the reset, so lines_ starts with what the test itself
    // causes.
    zv::app::setLogObserver([this](const QString& l) { lines_ << l; });
  }
  void TearDown() override {
    // The observer holds `this`, and GoogleTest destroys the fixture object after each test. Left
    // in place, the next log line would be written into a destroyed lines_.
    zv::app::setLogObserver(nullptr);
    world_->reset();
  }
  // Works on a copy, since the parameter is const and belongs to GoogleTest. The count of -1
  // matters when the client retries: a second attempt must not get a normal answer and turn the
  // case into a success.
  void arm(const Case& c) {
    Json f = c.fault;
    f["path"] = c.path;
    f["count"] = -1;  // every attempt gets it
    world_->fault(f);
  }
  // QStringList::contains compares whole entries, not parts of them. That keeps "login fail, coe=
  // -1" from matching a logged "login fail, coe= -13".
  bool logged(const QString& line) const { return lines_.contains(line); }

  static inline zv::test::FakeWorld* world_ = nullptr;
  static inline zv::ui::AppSetup* setup_ = nullptr;
  static inline QString cookie_;
  // Log lines seen during the current test; the checks also print them on failure to show what the
  // client really reported.
  QStringList lines_;
};

// Sign-in: whatever comes back, the page ends idle with "密码错误" and no session.
class BadLogin : public BadBackend {};

TEST_P(BadLogin, LoginPageShowsWrongPassword) {
  const Case& c = GetParam();
  // The cookie is dropped first so that isSigned() at the end tells about this login and not about
  // a session an earlier test stored.
  zv::app::CookieStore::clear();
  // The API is chosen before the fault is armed, so the only disturbed step is the sign-in.
  ASSERT_TRUE(QCoro::waitFor(zv::net::API::autoSelectAPI()));
  arm(c);
  zv::ui::LoginController page;
  page.setProperty("email", "demo@zorvik.test");
  page.setProperty("password", "demo123456");
  // Connected before doLogin(), because a spy records only signals emitted after it exists.
  QSignalSpy finished(&page, &zv::ui::LoginController::finished);
  page.doLogin();
  // Guards the wait below: if doLogin() had not started a call, "not busy" would already be true
  // and the wait would pass without testing anything.
  ASSERT_TRUE(page.busy());
  // qWaitFor keeps the event loop running while it polls, which the network reply needs in order
  // to arrive; a plain sleep would block it.
  ASSERT_TRUE(QTest::qWaitFor([&] { return !page.busy(); }, kBoundMs)) << "still busy: a hang";
  EXPECT_EQ(page.errorText(), "密码错误");
  EXPECT_EQ(finished.size(), 0);
  EXPECT_FALSE(zv::net::API::isSigned());
  EXPECT_TRUE(logged(QString::fromStdString(c.expect))) << lines_.join('\n').toStdString();
}

// Several rows carry a value that a lenient reader could turn into 0, the success code: "0", null,
// false, [0] and the cut-off {"code":0. All must log -13, the number for a reply without a usable
// code. huge_valid_json is the contrast: it carries a real -1, so logging -1 and not -13 shows
// that the large body was actually read.
INSTANTIATE_TEST_SUITE_P(
    Sweep, BadLogin,
    ::testing::Values(
        Case{"no_code",
             "/api/v1/login",
             {{"status", 200}, {"json", Json::object()}},
             "login fail, coe= -13"},
        Case{"code_text",
             "/api/v1/login",
             {{"status", 200}, {"json", {{"code", "0"}}}},
             "login fail, coe= -13"},
        Case{"code_null",
             "/api/v1/login",
             {{"status", 200}, {"json", {{"code", nullptr}}}},
             "login fail, coe= -13"},
        Case{"code_bool",
             "/api/v1/login",
             {{"status", 200}, {"json", {{"code", false}}}},
             "login fail, coe= -13"},
        Case{"code_list",
             "/api/v1/login",
             {{"status", 200}, {"json", {{"code", Json::array({0})}}}},
             "login fail, coe= -13"},
        // 2^32 and 1e300 are no int: they must not wrap to 0 (success).
        Case{"code_2pow32",
             "/api/v1/login",
             {{"status", 200}, {"json", {{"code", int64_t{4294967296}}}}},
             "login fail, coe= -13"},
        Case{"code_1e300",
             "/api/v1/login",
             {{"status", 200}, {"json", {{"code", 1e300}}}},
             "login fail, coe= -13"},
        Case{"html_body",
             "/api/v1/login",
             {{"status", 200}, {"body", "<html>busy</html>"}, {"content_type", "text/html"}},
             "login fail, coe= -13"},
        Case{
            "empty_body", "/api/v1/login", {{"status", 200}, {"body", ""}}, "login fail, coe= -13"},
        Case{"truncated_json",
             "/api/v1/login",
             {{"status", 200}, {"body", R"({"code":0)"}},
             "login fail, coe= -13"},
        Case{"json_list",
             "/api/v1/login",
             {{"status", 200}, {"json", Json::array({0})}},
             "login fail, coe= -13"},
        Case{"deep_nesting",
             "/api/v1/login",
             {{"status", 200}, {"body", deepArray(200000)}},
             "login fail, coe= -13"},
        // Sent as it is (a type the fake does not compress): read whole.
        Case{"huge_valid_json",
             "/api/v1/login",
             {{"status", 200},
              {"json", {{"code", -1}}},
              {"pad_bytes", kHuge},
              {"content_type", kRaw}},
             "login fail, coe= -1"},
        // Sent gzip-compressed, 50 MiB from a few KiB: refused by the
        // client's decompression safety check, like no reply.
        Case{"huge_compressed_json",
             "/api/v1/login",
             {{"status", 200}, {"json", {{"code", 0}}}, {"pad_bytes", kHuge}},
             "login fail, coe= -13"},
        Case{"huge_not_json",
             "/api/v1/login",
             {{"status", 200}, {"body", "<p>"}, {"pad_bytes", kHuge}},
             "login fail, coe= -13"}),
    [](const auto& info) { return info.param.name; });

// Start-up with a stored session: a user record or server list that cannot
// be read sends the person to the introduction, never to the main window,
// and leaves the previous records alone.
class BadStart : public BadBackend {};

TEST_P(BadStart, StartUpLeadsToIntroduction) {
  const Case& c = GetParam();
  // A stored cookie makes start-up go through the user-info and server-list calls, where the armed
  // fault waits.
  zv::app::CookieStore::set(cookie_);
  // Global state outlives a test, so both records are emptied first. Otherwise the final checks
  // could see a record loaded by an earlier test.
  zv::app::Global::user.reset();
  zv::app::Global::servers.reset();
  arm(c);
  // The shell is one shared instance across tests, but the spies are local, so their counts start
  // at zero each time.
  auto* shell = zv::ui::Shell::instance();
  QSignalSpy intro(shell, &zv::ui::Shell::showOnBoarding);
  QSignalSpy home(shell, &zv::ui::Shell::showHome);
  QSignalSpy dialog(shell, &zv::ui::Shell::showErrorNetwork);
  shell->loopInit();
  // Any of the three outcomes ends the wait, so a wrong one is reported at once by the counts
  // below instead of running into the time limit.
  ASSERT_TRUE(
      QTest::qWaitFor([&] { return intro.size() + home.size() + dialog.size() > 0; }, kBoundMs))
      << "start-up never ended: a hang";
  EXPECT_EQ(intro.size(), 1);
  EXPECT_EQ(home.size(), 0);
  EXPECT_EQ(dialog.size(), 0);
  // The reason in the log is checked as well as the screen, since every row leads to the same
  // introduction page and only this line shows that the intended fault was the one that stopped
  // start-up.
  EXPECT_TRUE(logged("init after auth failed: " + QString::fromStdString(c.expect)))
      << lines_.join('\n').toStdString();
  // Only the record whose own call was broken is checked; nothing is asserted about the other one.
  if (c.path == "/api/v1/user/info") {
    EXPECT_FALSE(zv::app::Global::user);
  } else {
    EXPECT_FALSE(zv::app::Global::servers);
  }
}

const std::string kInfo = "/api/v1/user/info";
const std::string kServers = "/api/v1/user/servers";

// Wraps data in the success envelope. ok(nullptr) gives {"code":0,"data":null}, where the key is
// present but null; this differs from info_no_data, which has no "data" key at all, and the two
// expect different errors.
Json ok(Json data) { return Json{{"code", 0}, {"data", std::move(data)}}; }

// The expected text tells how far the reply got. An unusable body or HTTP status gives "fail to
// load ...", a bad envelope gives "type error: ...", another numeric code gives "got exception",
// and a bad record names its type or key. In info_traffic_huge, 1e300 is a number but far above
// the largest 64-bit integer, about 1.8e19, so it must be reported as out of range and not
// converted.
INSTANTIATE_TEST_SUITE_P(
    Sweep, BadStart,
    ::testing::Values(
        Case{"info_no_code",
             kInfo,
             {{"status", 200}, {"json", {{"data", validUser()}}}},
             "type error: no \"code\""},
        Case{"info_code_text",
             kInfo,
             {{"status", 200}, {"json", {{"code", "0"}, {"data", validUser()}}}},
             "type error: \"code\" is not a number"},
        Case{"info_other_code",
             kInfo,
             {{"status", 200}, {"json", {{"code", -401}}}},
             "got exception"},
        Case{"info_no_data",
             kInfo,
             {{"status", 200}, {"json", {{"code", 0}}}},
             "type error: no \"data\""},
        Case{"info_data_null",
             kInfo,
             {{"status", 200}, {"json", ok(nullptr)}},
             "User: expected an object"},
        Case{"info_data_text",
             kInfo,
             {{"status", 200}, {"json", ok("user")}},
             "User: expected an object"},
        Case{"info_no_token",
             kInfo,
             {{"status", 200}, {"json", ok(userWith("token", kRemove))}},
             "key \"token\": missing"},
        Case{"info_id_text",
             kInfo,
             {{"status", 200}, {"json", ok(userWith("id", "1001"))}},
             "key \"id\": expected a number"},
        Case{"info_disable_number",
             kInfo,
             {{"status", 200}, {"json", ok(userWith("disable", 0))}},
             "key \"disable\": expected a boolean"},
        Case{"info_traffic_huge",
             kInfo,
             {{"status", 200}, {"json", ok(userWith("total_traffic", 1e300))}},
             "key \"total_traffic\": number out of range"},
        Case{"info_html",
             kInfo,
             {{"status", 200}, {"body", "<html>oops</html>"}},
             "fail to load user info"},
        Case{"info_rejected_401",
             kInfo,
             {{"status", 401}, {"json", {{"code", -401}}}},
             "fail to load user info"},
        Case{"info_deep_nesting",
             kInfo,
             {{"status", 200}, {"body", deepArray(200000)}},
             "fail to load user info"},
        Case{"info_huge_wrong_type",
             kInfo,
             {{"status", 200},
              {"json", ok(userWith("email", 5))},
              {"pad_bytes", kHuge},
              {"content_type", kRaw}},
             "key \"email\": expected a string"},
        Case{"servers_data_object",
             kServers,
             {{"status", 200}, {"json", ok(validServer())}},
             "type error: \"data\" is not a list"},
        Case{"servers_no_data",
             kServers,
             {{"status", 200}, {"json", {{"code", 0}}}},
             "type error: \"data\" is not a list"},
        Case{"servers_code_float_text",
             kServers,
             {{"status", 200}, {"json", {{"code", "zero"}, {"data", Json::array()}}}},
             "type error: \"code\" is not a number"},
        Case{"servers_element_text",
             kServers,
             {{"status", 200}, {"json", ok(Json::array({"jp-1"}))}},
             "Server: expected an object"},
        Case{"servers_no_meta",
             kServers,
             {{"status", 200}, {"json", ok(Json::array({serverWith("meta", kRemove)}))}},
             "key \"meta\": missing"},
        Case{"servers_index_text",
             kServers,
             {{"status", 200}, {"json", ok(Json::array({serverWith("index", "3")}))}},
             "key \"index\": expected a number"},
        Case{"servers_vip_number",
             kServers,
             {{"status", 200}, {"json", ok(Json::array({serverWith("vip", 1)}))}},
             "key \"vip\": expected a boolean"},
        Case{"servers_meta_element_null",
             kServers,
             {{"status", 200},
              {"json", ok(Json::array({serverWith("meta", Json::array({nullptr}))}))}},
             "ServerMeta: expected an object"},
        Case{"servers_other_code",
             kServers,
             {{"status", 200}, {"json", {{"code", 3}}}},
             "got exception"},
        Case{"servers_empty_body",
             kServers,
             {{"status", 200}, {"body", ""}},
             "fail to load server list"},
        Case{"servers_huge_wrong_type",
             kServers,
             {{"status", 200},
              {"json", ok(Json::array({serverWith("vip", 1)}))},
              {"pad_bytes", kHuge},
              {"content_type", kRaw}},
             "key \"vip\": expected a boolean"}),
    [](const auto& info) { return info.param.name; });

// Huge but well-formed replies are replies like any other.
class HugeValid : public BadBackend {};

// Counterpart to the BadStart sweep: the same start-up path with valid records, padded by 50 MiB
// and sent uncompressed, must lead to the main window. It shows that size alone is no reason for
// refusal.
TEST_F(HugeValid, HugeValidRecordsAreRead) {
  zv::app::CookieStore::set(cookie_);
  zv::app::Global::user.reset();
  zv::app::Global::servers.reset();
  world_->fault({{"path", kInfo},
                 {"status", 200},
                 {"json", ok(validUser())},
                 {"pad_bytes", kHuge},
                 {"content_type", kRaw},
                 {"count", -1}});
  world_->fault({{"path", kServers},
                 {"status", 200},
                 {"json", ok(Json::array({validServer()}))},
                 {"pad_bytes", kHuge},
                 {"content_type", kRaw},
                 {"count", -1}});
  auto* shell = zv::ui::Shell::instance();
  QSignalSpy home(shell, &zv::ui::Shell::showHome);
  QSignalSpy intro(shell, &zv::ui::Shell::showOnBoarding);
  shell->loopInit();
  // The introduction is awaited too, so a refused record fails on the next check without using up
  // the time limit.
  ASSERT_TRUE(QTest::qWaitFor([&] { return home.size() + intro.size() > 0; }, kBoundMs));
  EXPECT_EQ(home.size(), 1) << lines_.join('\n').toStdString();
  // ASSERT rather than EXPECT, because the next line dereferences the record. The same holds for
  // the server list below.
  ASSERT_TRUE(zv::app::Global::user);
  EXPECT_EQ(zv::app::Global::user->meta.token, "t0k");
  ASSERT_TRUE(zv::app::Global::servers);
  EXPECT_EQ(zv::app::Global::servers->size(), 1u);
}

// The same huge reply over HTTP/2 (TLS front before the fake): the app's own
// h2 client reads the 50 MiB body whole, and a reply that is not JSON fails
// the call like any other.
TEST_F(HugeValid, OverHttp2) {
  // The front takes TLS connections for the given host name and stands before the same fake
  // backend, so faults armed on world_ still apply.
  zv::test::H2Front front;
  ASSERT_TRUE(front.start(world_->backend.port(), {"api.zorvik.test"}));
  // The front's certificate has to be trusted before getSession() connects to it, or the TLS
  // handshake would be rejected.
  ASSERT_TRUE(zv::net::addTrustedCertificates(front.caFile()));
  // The session is static and the following code replaces it; the old one is kept so that it can
  // be put back at the end, as the front lives only as long as this test.
  auto previous = zv::net::API::session;
  zv::app::CookieStore::set(cookie_);
  zv::net::API::session = QCoro::waitFor(
      zv::net::API::getSession("https://api.zorvik.test:" + QString::number(front.port())));
  world_->fault({{"path", kInfo},
                 {"status", 200},
                 {"json", ok(validUser())},
                 {"pad_bytes", kHuge},
                 {"content_type", kRaw},
                 {"count", 1}});
  // The outer optional says whether the call has ended, the inner Result whether it succeeded.
  // Both are needed, because a failed call must end the wait too.
  std::optional<zv::app::Result<zv::model::User>> user;
  zv::net::API::userInfo().then([&](auto r) { user = std::move(r); });
  ASSERT_TRUE(QTest::qWaitFor([&] { return user.has_value(); }, kBoundMs)) << "a hang";
  // Tests the Result inside the optional; error() in the message is evaluated only when that
  // Result holds a failure.
  ASSERT_TRUE(*user) << user->error().toStdString();
  EXPECT_EQ((*user)->meta.token, "t0k");

  // Text padded to 50 MiB, sent over the same HTTP/2 session. The expected error is the one
  // servers_empty_body gets in the start-up sweep.
  world_->fault({{"path", kServers},
                 {"status", 200},
                 {"body", "not json "},
                 {"pad_bytes", kHuge},
                 {"content_type", kRaw},
                 {"count", -1}});
  std::optional<zv::app::Result<zv::net::ServerList>> list;
  zv::net::API::getServerList().then([&](auto r) { list = std::move(r); });
  ASSERT_TRUE(QTest::qWaitFor([&] { return list.has_value(); }, kBoundMs)) << "a hang";
  // Must stop here on success, since error() is meaningful only for a failed Result.
  ASSERT_FALSE(*list);
  EXPECT_EQ(list->error(), "fail to load server list");
  zv::net::API::session = previous;
}

// The account screens' calls: each bad answer ends, within the bound, in a
// plain failure text on the page that made the call, idle again.
struct AccountCase {
  std::string name;
  // Has to be a key of kActionPath, as at() throws for an unknown one, and has to be handled by a
  // branch of EndsInAFailureText.
  std::string action;  // which page action runs (see RunAction)
  // Kept without "path" and "count", which the test body fills in.
  Json fault;
  QString expect;  // the error line afterwards
};
void PrintTo(const AccountCase& c, std::ostream* os) { *os << c.name; }

// Separate from BadBackend because the parameter type differs. It needs no log observer: the
// outcome is read from the page itself.
class BadAccountCall : public ::testing::TestWithParam<AccountCase> {
 protected:
  static void SetUpTestSuite() {
    world_ = new zv::test::FakeWorld;
    ASSERT_TRUE(world_->start());
    setup_ = new zv::ui::AppSetup(zv::ui::setupApp(world_->writeSettings()));
    ASSERT_TRUE(setup_->error.isEmpty()) << setup_->error.toStdString();
  }
  static void TearDownTestSuite() {
    delete setup_;
    delete world_;
  }
  // Each test starts signed in and with an API chosen while no fault is armed, so only the page's
  // own call can fail.
  void SetUp() override {
    world_->reset();
    zv::app::CookieStore::set(world_->demoCookie());
    ASSERT_TRUE(QCoro::waitFor(zv::net::API::autoSelectAPI()));
  }
  void TearDown() override { world_->reset(); }
  static inline zv::test::FakeWorld* world_ = nullptr;
  static inline zv::ui::AppSetup* setup_ = nullptr;
};

// Used both to arm the fault and to count requests afterwards. Two pairs share a path:
// change_password with forget, and lookup with recover.
const std::map<std::string, std::string> kActionPath = {
    {"send", "/api/v1/verify_email"},          {"change_email", "/api/v1/user/change_email"},
    {"change_password", "/api/v1/reset_password"}, {"forget", "/api/v1/reset_password"},
    {"link", "/api/v1/user/link_email"},       {"lookup", "/api/v1/find_account"},
    {"recover", "/api/v1/find_account"},       {"account", "/api/v1/user/info"}};

TEST_P(BadAccountCall, EndsInAFailureText) {
  const AccountCase& c = GetParam();
  Json f = c.fault;
  f["path"] = kActionPath.at(c.action);
  f["count"] = -1;
  // The recovery's reset shares its path with the lookup, which must succeed first.
  if (c.action != "recover") world_->fault(f);
  // A generic lambda, since the pages have different types. It returns the result so that the
  // ASSERT stands in the test body; inside the lambda it would leave only the lambda.
  auto waitIdle = [](auto& page) {
    return QTest::qWaitFor([&] { return !page.busy(); }, kBoundMs);
  };
  if (c.action == "send") {
    zv::ui::ChangePasswordController page;
    page.setProperty("accountEmail", "demo@zorvik.test");
    page.sendAutoCode();
    // This action is followed through the countdown, not busy(): 60 right after the call shows
    // that it started, and 0 is the end awaited below.
    ASSERT_EQ(page.countdown(), 60);
    ASSERT_TRUE(QTest::qWaitFor([&] { return page.countdown() == 0; }, kBoundMs)) << "a hang";
    EXPECT_EQ(page.errorText(), c.expect);
  } else if (c.action == "account") {
    zv::ui::AccountController page;
    page.load();
    // Loading counts as ended when progress reaches 1, even on failure. No error text is compared
    // here, which is why the table gives "account" an empty one.
    ASSERT_TRUE(QTest::qWaitFor([&] { return page.progress() >= 1; }, kBoundMs)) << "a hang";
    EXPECT_FALSE(page.hasUser());
  } else if (c.action == "lookup" || c.action == "recover") {
    zv::ui::FindAccountController page;
    page.setProperty("orderId", "2026031512345678");
    // Recovery takes two steps: the lookup gets the normal answer and must report found(), and
    // only then is the fault armed for the reset. Arming it earlier would stop the case at the
    // lookup.
    if (c.action == "recover") {
      page.lookupAccount();
      // A shorter limit of 10 seconds is enough, as this answer is not disturbed.
      ASSERT_TRUE(QTest::qWaitFor([&] { return page.found(); }, 10000)) << "lookup";
      world_->fault(f);
      page.setProperty("newEmail", "new@zorvik.test");
      page.setProperty("newPassword", "secret-1");
      page.doFindAccount();
      ASSERT_TRUE(waitIdle(page)) << "a hang";
    } else {
      page.lookupAccount();
      // Waits for the error text itself, so an answer that leaves the page without any message
      // fails the case.
      ASSERT_TRUE(QTest::qWaitFor([&] { return !page.errorText().isEmpty(); }, kBoundMs));
      EXPECT_FALSE(page.found());
    }
    EXPECT_EQ(page.errorText(), c.expect);
  } else {
    // The four code forms share a base class, so one sequence of steps drives them all. An action
    // without a matching line leaves the pointer null, and the ASSERT below stops the test before
    // it is used.
    std::unique_ptr<zv::ui::CodeFormBase> page;
    if (c.action == "change_email") page = std::make_unique<zv::ui::ChangeEmailController>();
    if (c.action == "change_password") page = std::make_unique<zv::ui::ChangePasswordController>();
    if (c.action == "forget") page = std::make_unique<zv::ui::ForgetPasswordController>();
    if (c.action == "link") page = std::make_unique<zv::ui::LinkEmailController>();
    ASSERT_TRUE(page);
    // The same fields are set on every form. Setting a property that a class does not declare only
    // adds a dynamic one in Qt, so no form needs its own list.
    page->setProperty("accountEmail", "demo@zorvik.test");
    // Changing the address needs one that differs from the account's own; the other forms use the
    // account's address.
    page->setProperty("email", c.action == "change_email" ? "new@zorvik.test" : "demo@zorvik.test");
    page->setProperty("code", "123456");
    page->setProperty("password", "secret-1");
    // Either signal would mean that the form took the answer as success, so both are watched and
    // their sum must be 0.
    QSignalSpy done(page.get(), &zv::ui::CodeFormBase::succeeded);
    QSignalSpy closed(page.get(), &zv::ui::CodeFormBase::finished);
    page->submit();
    // Shows that submit() really started a call; a form that refused the input would be idle
    // already and the wait would prove nothing.
    ASSERT_TRUE(page->busy());
    ASSERT_TRUE(waitIdle(*page)) << "a hang";
    EXPECT_EQ(page->errorText(), c.expect);
    EXPECT_EQ(done.size() + closed.size(), 0);
  }
  // Only the armed path's fault answered: the page made its call.
  EXPECT_GE(world_->count(kActionPath.at(c.action)), 1);
}

// The same bad answers for every call, with the text each page shows.
std::vector<AccountCase> accountCases() {
  // Eight answers, crossed with the eight actions below. huge_compressed carries the success code
  // 0, so a client that unpacked and accepted it would show up as a false success; huge_not_json
  // is sent uncompressed and must fail on its content.
  const std::vector<std::pair<std::string, Json>> answers = {
      {"html", {{"status", 200}, {"body", "<html>busy</html>"}, {"content_type", "text/html"}}},
      {"truncated", {{"status", 200}, {"body", R"({"code":0)"}}},
      {"code_text", {{"status", 200}, {"json", {{"code", "0"}}}}},
      {"code_2pow32", {{"status", 200}, {"json", {{"code", int64_t{4294967296}}}}}},
      {"deep", {{"status", 200}, {"body", deepArray(200000)}}},
      {"huge_compressed", {{"status", 200}, {"json", {{"code", 0}}}, {"pad_bytes", kHuge}}},
      {"huge_not_json",
       {{"status", 200}, {"body", "<p>"}, {"pad_bytes", kHuge}, {"content_type", kRaw}}},
      {"down", {{"status", 503}}}};
  // Default text for each action; the loop replaces it for some answers. The link text is taken
  // from the controller, so a change of its wording needs no change here.
  const std::vector<std::pair<std::string, QString>> actions = {
      {"send", "服务器错误"},
      {"change_email", "服务器错误"},
      {"change_password", "服务器错误"},
      {"forget", "服务器错误"},
      {"link", zv::ui::LinkEmailController::linkFailedText()},
      {"lookup", "服务器错误，请稍后再试"},
      {"recover", "找不到该订单号，请检查。"},
      {"account", ""}};
  // Yields 8 * 8 = 64 crossed rows plus three special ones, 67 in all. For example "forget_deep"
  // expects the e-mail text while "forget_code_text" keeps the server error. In the last special
  // row an error text of 300 letters must appear as its first 200 plus an ellipsis, 201
  // characters.
  std::vector<AccountCase> out;
  for (const auto& [action, text] : actions) {
    for (const auto& [answer, fault] : answers) {
      QString expect = text;
      // No usable 200 reply to the reset is reported as -13, whose text is
      // the unknown e-mail's; a 200 reply with an unreadable code is not.
      if (action == "forget" && answer != "code_text" && answer != "code_2pow32")
        expect = "邮箱不存在，请区分邮箱大小写";
      // A lookup answered 200 with an unreadable code found nothing.
      if (action == "lookup" && (answer == "code_text" || answer == "code_2pow32"))
        expect = "找不到该订单号，请检查。";
      out.push_back({action + "_" + answer, action, fault, expect});
    }
  }
  // A lookup that says "found" but gives no time, or a time of the wrong type.
  out.push_back({"lookup_found_without_time", "lookup",
                 {{"status", 200}, {"json", {{"code", 0}, {"email", "a@b.cc"}}}},
                 "服务器错误，请稍后再试"});
  // "registe" is present and numeric here, so the wrong type of "email" is the only fault in the
  // reply.
  out.push_back({"lookup_email_number", "lookup",
                 {{"status", 200}, {"json", {{"code", 0}, {"email", 5}, {"registe", 1}}}},
                 "服务器错误，请稍后再试"});
  // The link's own error text is shown, but not a whole huge one.
  out.push_back({"link_error_text_huge", "link",
                 {{"status", 200},
                  {"json", {{"code", -14}, {"error", std::string(300, 'e')}}},
                  {"content_type", kRaw}},
                 QString(200, 'e') + QStringLiteral("…")});
  return out;
}

// Test names may hold only letters, digits and underscores and must be unique within the suite;
// action plus "_" plus answer meets both, and new rows have to as well.
INSTANTIATE_TEST_SUITE_P(Sweep, BadAccountCall, ::testing::ValuesIn(accountCases()),
                         [](const auto& info) { return info.param.name; });

}  // namespace

int main(int argc, char** argv) {
  // Created before any test runs and alive until all have ended: the pages, the spies' waits and
  // the network replies depend on its event loop. This is why the program has its own main.
  QGuiApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
