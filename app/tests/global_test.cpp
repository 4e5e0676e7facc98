/*
 * Checks server selection, text formatting, input validation and the state the app keeps in its
 * preferences. Tests built on AppEnv work through `prefs_` and through static state such as
 * Global::servers, so they set up what they read; the others call functions on plain values.
 * Several tests open a second object on the same preferences to imitate the next start of the app.
 * The order of steps matters there, because some values are read once and then kept in memory.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QDir>
#include <QFile>

#include <climits>
#include <ctime>

#include "app_env.h"
#include "core/applog.h"
#include "core/device_config.h"
#include "core/email.h"
#include "core/time_text.h"
#include "core/traffic_string.h"
#include "net/header_list.h"
#include "pure/dd_crypto.h"

using zv::app::Global;
using zv::app::RouteSetting;
using zv::app::ServerList;
using zv::model::Server;
using zv::model::ServerMeta;

namespace {

// Makes one endpoint per delay, all with the same type and address, so selection can differ only
// by id, city, vip flag and delay. An empty list of delays gives a server without endpoints.
Server server(const std::string& id, const std::string& city, bool vip,
              std::vector<int64_t> delays) {
  Server s;
  s.server_id = id;
  s.city = city;
  s.country = "XX";
  s.vip = vip;
  for (int64_t d : delays) {
    ServerMeta m;
    m.vpn_type = "tcp_socks";
    m.address = "127.0.0.1:1";
    m.delay = d;
    s.meta.push_back(m);
  }
  return s;
}

// Swaps in a new list instead of editing the old one, so do not use a server pointer taken from an
// earlier list after this call.
void setServers(ServerList list) {
  Global::servers = std::make_shared<ServerList>(std::move(list));
}

// Turns a null result into "none", which lets failures print readable text; no test server may use
// that id.
std::string id(const Server* s) { return s ? s->server_id : "none"; }

// The permission bits of a file, or -1 when it is missing.
int modeOf(const QString& path) {
  struct stat st {};
  if (::stat(QFile::encodeName(path).constData(), &st) != 0) return -1;
  // The mask drops the file type bits and keeps the permission, set-id and sticky bits, so no real
  // result can equal -1.
  return static_cast<int>(st.st_mode & 07777);
}

}  // namespace

class GlobalTest : public zv::test::AppEnv {};

TEST_F(GlobalTest, FreshInstallUsesFastest) {
  EXPECT_TRUE(Global::isUseFastestServer());
  setServers({server("a", "Tokyo", true, {50})});
  // In fastest mode there is no chosen city, so even a list with a usable server gives no current
  // server.
  EXPECT_EQ(Global::getCurrentServer(), nullptr);
  EXPECT_EQ(Global::getVersion(), "1.4.2l");
  EXPECT_EQ(Global::getChannel(), "linux");
  EXPECT_TRUE(Global::deviceName.startsWith("Linux "));
}

TEST_F(GlobalTest, PreferCityStoresFlagAndCity) {
  Global::setPreferCity("Tokyo");
  EXPECT_EQ(prefs_->getBool("choose_fastest_server"), std::optional<bool>(false));
  EXPECT_EQ(prefs_->getString("prefer_city"), std::optional<QString>("Tokyo"));
  // An empty city switches fastest mode back on. The key is kept with an empty value rather than
  // removed, hence an optional holding "" and not an empty optional.
  Global::setPreferCity("");
  EXPECT_EQ(prefs_->getBool("choose_fastest_server"), std::optional<bool>(true));
  EXPECT_EQ(prefs_->getString("prefer_city"), std::optional<QString>(""));
  Global::setFatestServer(false);
  EXPECT_FALSE(Global::isUseFastestServer());
}

TEST_F(GlobalTest, CurrentServerIsFirstMatchingCity) {
  setServers({server("a", "Tokyo", true, {50}), server("b", "Seoul", true, {40}),
              server("c", "Seoul", true, {10})});
  Global::setPreferCity("Seoul");
  // List order decides, not delay: "b" at 40 wins over "c" at 10 because it comes first.
  EXPECT_EQ(id(Global::getCurrentServer()), "b");
  Global::setPreferCity("Paris");
  // The lookup itself has no fallback; an unknown city gives null, and getWorkingServer() is what
  // falls back to the fastest server.
  EXPECT_EQ(Global::getCurrentServer(), nullptr);
}

TEST_F(GlobalTest, FastestServerRules) {
  // A server competes with its lowest endpoint delay: "a" with 300 and 90 counts as 90 and beats
  // "b" at 100. `premium` selects one group, so true considers vip servers and false the others.
  // The 9999 case requires the search's starting bound to lie above that value, or a list of
  // unmeasured servers would yield nothing.
  struct Case {
    const char* name;
    ServerList list;
    bool premium;
    std::string want;
  } cases[] = {
      {"smallest endpoint wins",
       {server("a", "A", true, {300, 90}), server("b", "B", true, {100})},
       true,
       "a"},
      {"tie goes to earlier",
       {server("a", "A", true, {80}), server("b", "B", true, {80})},
       true,
       "a"},
      {"non-premium skipped",
       {server("a", "A", false, {10}), server("b", "B", true, {80})},
       true,
       "b"},
      {"premium skipped when not asked",
       {server("a", "A", true, {10}), server("b", "B", false, {80})},
       false,
       "b"},
      {"unmeasured still beats bound", {server("a", "A", true, {9999})}, true, "a"},
      {"no endpoints", {server("a", "A", true, {})}, true, "none"},
      {"no vip", {server("a", "A", false, {1})}, true, "none"},
  };
  for (auto& c : cases) {
    EXPECT_EQ(id(Global::findFastestServer(c.list, nullptr, c.premium)), c.want) << c.name;
  }
  ServerList list{server("a", "A", true, {10}), server("b", "B", true, {20})};
  EXPECT_EQ(id(Global::findFastestServer(list, &list[0], true)), "b");
  // This object is not in the list and differs in city and endpoints, yet it must still exclude
  // "a". Comparing addresses or whole values would break callers that hold a copy.
  Server same = server("a", "other copy", true, {});
  EXPECT_EQ(id(Global::findFastestServer(list, &same, true)), "b") << "exclusion is by server_id";
}

TEST_F(GlobalTest, WorkingPair) {
  // Renders the primary and backup servers as "primary,backup" so that one comparison covers both.
  auto pair = [] {
    auto [p, b] = Global::getWorkingServer();
    return id(p) + "," + id(b);
  };
  EXPECT_EQ(pair(), "none,none") << "no list";
  setServers({});
  EXPECT_EQ(pair(), "none,none") << "empty list";
  // "c" has the lowest delay but is not vip, so it must appear in neither position.
  setServers({server("a", "Tokyo", true, {80}), server("b", "Seoul", true, {80}),
              server("c", "Paris", false, {5})});
  EXPECT_EQ(pair(), "a,b") << "equal delays: earlier is primary";
  Global::setPreferCity("Seoul");
  // The preferred city takes the primary place, and the backup is the fastest of the remaining vip
  // servers, here "a".
  EXPECT_EQ(pair(), "b,a") << "preferred city first";
  Global::setPreferCity("Atlantis");
  EXPECT_EQ(pair(), "a,b") << "vanished city falls back to fastest";
  // Falling back must not overwrite the user's stored choice.
  EXPECT_EQ(prefs_->getString("prefer_city"), std::optional<QString>("Atlantis"));
  setServers({server("a", "Tokyo", true, {80}), server("c", "Paris", false, {5})});
  Global::setPreferCity("");
  // The primary is excluded from the search for a backup, so one vip server leaves the second
  // place empty instead of being used twice.
  EXPECT_EQ(pair(), "a,none") << "single candidate";
  setServers({server("c", "Paris", false, {5})});
  EXPECT_EQ(pair(), "none,none") << "no vip at all";
}

// Below 1073741824 bytes the value is shown in whole MB, rounded to nearest: 524288 is half of
// 1048576 and gives 1, while one byte less gives 0. Rounding happens after the unit is chosen, so
// 1073741823 reads 1024 MB and not 1.0 GB. From there on it is GB with one decimal: 1610612736 /
// 1073741824 = 1.5. The value -1 means unlimited and has no unit.
TEST(TrafficStringTest, Forms) {
  struct Case {
    int64_t n;
    const char* number;
    const char* unit;
  } cases[] = {{0, "0", "MB"},
               {3145728, "3", "MB"},
               {524288, "1", "MB"},
               {524287, "0", "MB"},
               {1073741823, "1024", "MB"},
               {1073741824, "1.0", "GB"},
               {1610612736, "1.5", "GB"},
               {-1, "∞", ""},
               {107374182400, "100.0", "GB"}};
  for (const auto& c : cases) {
    zv::app::TrafficString t(c.n);
    EXPECT_EQ(t.getTraffic(), QString::fromUtf8(c.number)) << c.n;
    EXPECT_EQ(t.getUnit(), QString(c.unit)) << c.n;
  }
}

// Local time, in the zone the process runs in: the same instant reads
// differently in Shanghai and in UTC.
TEST(TimeTextTest, LocalTimeForm) {
  // The zone is process-wide, so it is saved here and restored at the end for the tests that
  // follow.
  QByteArray saved = qgetenv("TZ");
  struct Row {
    const char* tz;
    int64_t seconds;
    const char* text;
  };
  // Shanghai is 8 hours ahead of UTC, which moves 22:13:20 past midnight to 06:13:20 on the next
  // day. The two extreme values do not fit a calendar date and must come out as "-" rather than
  // overflow.
  const Row rows[] = {{"UTC", 0, "1970-01-01 00:00:00"},
                      {"Asia/Shanghai", 0, "1970-01-01 08:00:00"},
                      {"UTC", 1700000000, "2023-11-14 22:13:20"},
                      {"Asia/Shanghai", 1700000000, "2023-11-15 06:13:20"},
                      {"UTC", -1, "1969-12-31 23:59:59"},
                      {"UTC", 4102444799, "2099-12-31 23:59:59"},
                      // Beyond any calendar the page can show.
                      {"UTC", INT64_MAX, "-"},
                      {"UTC", INT64_MIN, "-"}};
  for (const Row& r : rows) {
    qputenv("TZ", r.tz);
    // The C library keeps the zone it read earlier; without this call a changed TZ might go
    // unnoticed.
    tzset();
    EXPECT_EQ(zv::app::ts2str(r.seconds).toStdString(), r.text) << r.tz << " " << r.seconds;
  }
  // A null array means the variable was not set at all, which differs from being set to an empty
  // string.
  if (saved.isNull()) qunsetenv("TZ"); else qputenv("TZ", saved);
  tzset();
}

TEST(EmailTest, Pattern) {
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {
      {"user@example.com", true},
      {"User.Name@Example.CO", true},
      {"first.last@sub-domain.example.org", true},
      {"a@b.cd", true},
      {"a@b.c", false},
      {"\"quoted local\"@example.com", true},
      {"user@[192.168.1.1]", true},
      {"user@[1921.168.1.1]", false},
      {" user@example.com", false},
      {"user@example.com ", false},
      {"user@example.com\n", false},
      {"user@@example.com", false},
      {".user@example.com", false},
      {"us..er@example.com", false},
      {"user@exam_ple.com", false},
      {"user@example.c0m", false},
      {"user@localhost", false},
      {"", false},
      {"用户@example.com", true},
      {"us\xc2\xa0"
       "er@example.com",
       false},  // no-break space counts as white space
      // Control and invisible format characters, as a paste may carry them.
      {"us\x01" "er@example.com", false},
      {"user\x1b[31m@example.com", false},
      {"user\x7f@example.com", false},
      {"\"quo\x07ted\"@example.com", false},
      {"us\xc2\x85" "er@example.com", false},  // next line (C1)
      {"us\xe2\x80\x8b" "er@example.com", false},  // zero-width space
      {"us\xe2\x80\xae" "er@example.com", false},  // right-to-left override
  };
  for (const auto& c : cases) {
    EXPECT_EQ(zv::app::isValidEmail(QString::fromUtf8(c.text)), c.ok) << c.text;
  }
  // A NUL inside (fromUtf8 of a char* would stop at it).
  EXPECT_FALSE(zv::app::isValidEmail(QString("user") + QChar(0) + "@example.com"));
}

class RouteSettingTest : public zv::test::AppEnv {};

TEST_F(RouteSettingTest, DefaultsAndDnsChoice) {
  RouteSetting& r = RouteSetting::getInstance();
  // Comparing the dumped text also fixes the order of the keys, so reordering them in toJson()
  // fails here.
  EXPECT_EQ(r.toJson().dump(),
            R"({"enableSmartRoute":true,"dns":"","disableTUN":false,"socks5Proxy":""})");
  r.customDnsEnable = true;
  r.customDns = "8.8.8.8";
  r.adFilterEnable = true;
  r.adBlockDns = "9.9.9.9";
  // With both options enabled the custom address wins; the ad-blocking address is used once the
  // custom one is off, and with neither the field is empty.
  EXPECT_EQ(r.toJson()["dns"], "8.8.8.8");
  r.customDnsEnable = false;
  EXPECT_EQ(r.toJson()["dns"], "9.9.9.9");
  r.adFilterEnable = false;
  EXPECT_EQ(r.toJson()["dns"], "");
}

TEST_F(RouteSettingTest, CopyApplyAndPersistence) {
  RouteSetting& shared = RouteSetting::getInstance();
  // Edits go to a separate object, and apply() is the step that both updates the shared instance
  // and writes the preferences.
  auto edit = shared.copy();
  edit->enableSmartRoute = false;
  edit->socks5Proxy = "127.0.0.1:1080";
  EXPECT_TRUE(shared.enableSmartRoute) << "copy leaves the shared instance alone";
  shared.apply(*edit);
  EXPECT_FALSE(shared.enableSmartRoute);
  EXPECT_EQ(prefs_->getString("route.socks5_proxy"), std::optional<QString>("127.0.0.1:1080"));
  // A new object on the same preferences stands in for a restart, so equal JSON proves the values
  // were stored.
  RouteSetting reread(prefs_.get());
  EXPECT_EQ(reread.toJson(), shared.toJson());
  EXPECT_EQ(
      reread.toJson().dump(),
      R"({"enableSmartRoute":false,"dns":"","disableTUN":false,"socks5Proxy":"127.0.0.1:1080"})");
}

TEST_F(RouteSettingTest, AdBlockAddressReachesOnlyTheNextStart) {
  RouteSetting& shared = RouteSetting::getInstance();
  prefs_->setString("ad_block_dns", "10.0.0.53");  // the remote configuration arrives
  shared.adFilterEnable = true;
  EXPECT_EQ(shared.toJson()["dns"], "") << "read once at first use";
  RouteSetting nextStart(prefs_.get());
  nextStart.adFilterEnable = true;
  EXPECT_EQ(nextStart.toJson()["dns"], "10.0.0.53");
  shared.saveSettings();
  EXPECT_EQ(prefs_->getString("ad_block_dns"), std::optional<QString>(""))
      << "a save writes its own";
}

class CredentialTest : public zv::test::AppEnv {};

TEST_F(CredentialTest, DdIsStablePerDeviceAndDecodes) {
  QString dd = zv::net::API::getDD();
  // The plain text is 98 bytes; padding to the 16-byte AES block makes 112, and base64 of 112
  // bytes is 152 characters.
  EXPECT_EQ(dd.size(), 152);
  EXPECT_EQ(zv::net::API::getDD(), dd);
  auto deviceId = prefs_->getString("device_id");
  ASSERT_TRUE(deviceId);
  EXPECT_EQ(deviceId->size(), 16);
  std::string plain = zv::pure::decryptAESCredential(dd.toStdString(), "ZvDemoKey0123456");
  // Three hashes of 32 hex digits and two dashes: 3 * 32 + 2 = 98.
  ASSERT_EQ(plain.size(), 98u);
  std::string s = zv::pure::generateMd5(deviceId->toStdString(), "zv-demo-s");
  // The first two parts are the salted hash of the device id, and the third is the salted hash of
  // that hash written twice. Computing it from the stored id ties the credential to this device.
  EXPECT_EQ(plain, s + "-" + s + "-" + zv::pure::generateMd5(s + s, "zv-demo-s"));
  prefs_->remove("device_id");
  // Once the stored id is gone a new one is made, and the credential changes with it.
  EXPECT_NE(zv::net::API::getDD(), dd);
}

TEST(HeaderListTest, NamesIgnoreCase) {
  zv::net::HeaderList h;
  h.set("Cookie", "a=1");
  h.set("X-Version", "1");
  h.set("cookie", "b=2");
  // The third set() replaced the first despite the different case, so three calls leave two pairs.
  ASSERT_EQ(h.pairs().size(), 2);
  EXPECT_EQ(h.get("COOKIE"), std::optional<QByteArray>("b=2"));
  h.remove("COOKIE");
  EXPECT_FALSE(h.get("cookie"));
  EXPECT_EQ(h.pairs().size(), 1);
}

class DeviceConfigTest : public zv::test::AppEnv {};

TEST_F(DeviceConfigTest, WebsiteFallsBackToTheDeploymentDefault) {
  zv::app::DeviceConfig::config.reset();
  EXPECT_EQ(zv::app::DeviceConfig::getWebsite(), "https://www.zorvik.test");
  // A configuration that exists but lacks `website` must behave like having none.
  zv::app::DeviceConfig::config = zv::model::Json{{"ad_block_dns", "1.1.1.1"}};
  EXPECT_EQ(zv::app::DeviceConfig::getWebsite(), "https://www.zorvik.test");
  zv::app::DeviceConfig::config = zv::model::Json{{"website", "https://zorvik.example"}};
  EXPECT_EQ(zv::app::DeviceConfig::getWebsite(), "https://zorvik.example");
  // The configuration is static and would otherwise leak into later tests.
  zv::app::DeviceConfig::config.reset();
}

class CookieStoreTest : public zv::test::AppEnv {};

// Without a session bus there is no keyring: the cookie goes to the
// preferences, and a warning says so (never the value).
TEST_F(CookieStoreTest, NoKeyringFallsBackToPreferencesWithAWarning) {
  if (qEnvironmentVariableIsSet("DBUS_SESSION_BUS_ADDRESS")) {
    GTEST_SKIP() << "a session bus may offer a real keyring here";
  }
  QStringList lines;
  zv::app::setLogObserver([&](const QString& l) { lines << l; });
  QCoro::waitFor(zv::app::CookieStore::load(prefs_.get(), true, "zorvikvpn-test"));
  EXPECT_EQ(zv::app::CookieStore::backend(), zv::app::CookieStore::Backend::Prefs);
  ASSERT_EQ(lines.filter("warning: no system keyring").size(), 1);
  zv::app::CookieStore::set("sid=secret-value");
  // Wait for pending writes before looking at the preferences or the file's mode.
  QCoro::waitFor(zv::app::CookieStore::flush());
  EXPECT_EQ(prefs_->getString("cookie"), std::optional<QString>("sid=secret-value"));
  EXPECT_EQ(modeOf(prefs_->fileName()), 0600) << "the cookie is readable by other users";
  for (const QString& l : lines) EXPECT_FALSE(l.contains("secret-value"));
  // The observer refers to the local `lines`, so it has to be removed before that list goes out of
  // scope.
  zv::app::setLogObserver(nullptr);
}

// The preferences may hold the session cookie, so their file is readable and
// writable by its owner only: a new file, one an earlier run left readable
// by others, and after Qt's own save when the store is closed.
TEST(PrefsFileTest, OwnerOnly) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  // With this mask a newly created file would normally be 0644, so a result of 0600 must come from
  // the store itself and not from the tester's environment.
  const mode_t previous = ::umask(022);
  struct Case {
    const char* name;
    int leftMode;  // -1: no file yet
  } cases[] = {{"new", -1}, {"left-0644", 0644}, {"left-0666", 0666}, {"left-0604", 0604}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const QString path = dir.path() + "/" + c.name + "/prefs.ini";
    QDir().mkpath(dir.path() + "/" + c.name);
    if (c.leftMode >= 0) {
      QFile f(path);
      ASSERT_TRUE(f.open(QIODevice::WriteOnly));
      // Existing content checks that tightening the mode does not lose settings; the value is read
      // back at the end.
      f.write("[General]\nchoose_fastest_server=false\n");
      f.close();
      // An explicit chmod is needed because the umask would turn a requested 0666 into 0644.
      ASSERT_EQ(::chmod(QFile::encodeName(path).constData(), static_cast<mode_t>(c.leftMode)), 0);
    }
    {
      zv::app::Prefs prefs(path);
      prefs.setString("cookie", "sid=secret-value");
      prefs.sync();
      EXPECT_EQ(modeOf(path), 0600);
      // Left unsynced on purpose, so the write happens as the scope ends and the mode is checked
      // again after it.
      prefs.setInt("counter", 7);  // saved when the store closes
    }
    EXPECT_EQ(modeOf(path), 0600);
    // Reopening reads from disk, proving that both the synced cookie and the value saved on
    // closing arrived.
    zv::app::Prefs again(path);
    EXPECT_EQ(again.getString("cookie"), std::optional<QString>("sid=secret-value"));
    EXPECT_EQ(again.getInt("counter"), std::optional<qint64>(7));
    if (c.leftMode >= 0) EXPECT_EQ(again.getBool("choose_fastest_server"), false);
  }
  ::umask(previous);
}
