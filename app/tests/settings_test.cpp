// The settings, route, ad-filter and explorer logic without a window: the
// address checks, the route page's save paths, the ad filter's write-through,
// the explorer catalogue and its cache, the update check, and the settings
// tab's links and messages, against the backend fake on loopback.
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QSignalSpy>
#include <QTest>

#include "app_env.h"
#include "core/address_check.h"
#include "core/applog.h"
#include "core/device_config.h"
#include "core/explorer_info_updater.h"
#include "fakes.h"
#include "model/explorer_info.h"
#include "recording_launcher.h"
#include "ui/ad_filter_controller.h"
#include "ui/explorer_controller.h"
#include "ui/navigation_service.h"
#include "ui/proxy_setting_controller.h"
#include "ui/settings_controller.h"
#include "ui/shell.h"
#include "ui/update_controller.h"

using zv::app::ExplorerInfoUpdater;
using zv::app::Global;
using zv::app::RouteSetting;
using zv::model::ExplorerInfo;
using zv::model::ExplorerType;
using zv::model::Json;
using zv::net::API;

namespace {

// ---------------------------------------------------------------------------
// Address checks

TEST(AddressCheck, Ipv4Addr) {
  struct Case {
    const char* text;
    bool valid;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"8.8.8.8", true},
           {"0.0.0.0", true},
           {"255.255.255.255", true},
           {"192.168.1.10", true},
           {"256.1.1.1", false},
           {"1.1.1.256", false},
           {"1.1.1", false},
           {"1.1.1.1.1", false},
           {"a.b.c.d", false},
           {"8.8.8.x", false},
           {"", false},
           {"...", false},
           {"8..8.8", false},
           {"-1.1.1.1", false},
           {"+1.1.1.1", false},
           {" 8.8.8.8", false},
           {"8.8.8.8 ", false},
           {"08.8.8.8", false},  // the core's parser refuses leading zeros
           {"99999999999.1.1.1", false},
           {"１.1.1.1", false},  // a full-width digit is no digit here
           {"8.8.8.8:53", false},
       }) {
    EXPECT_EQ(zv::app::isValidIpv4Addr(QString::fromUtf8(c.text)), c.valid) << c.text;
  }
}

// Adds a port to the rules above: one colon, then 1 to 65535 in plain digits. Names and IPv6 forms
// are refused. 99999999999 does not fit 32 bits, so a parser that wrapped on overflow could take
// it for some other port.
TEST(AddressCheck, Ipv4Host) {
  struct Case {
    const char* text;
    bool valid;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"127.0.0.1:1080", true},
           {"0.0.0.0:1", true},
           {"10.0.0.1:65535", true},
           {"127.0.0.1:0", false},
           {"127.0.0.1:65536", false},
           {"127.0.0.1:99999999999", false},
           {"127.0.0.1", false},
           {"127.0.0.1:", false},
           {":1080", false},
           {"localhost:1080", false},
           {"127.0.0.1:1080:1", false},
           {"[::1]:1080", false},
           {"::1", false},
           {"127.0.0.1:-1", false},
           {"127.0.0.1:01080", false},
           {"127.0.0.1: 1080", false},
           {"300.0.0.1:1080", false},
       }) {
    EXPECT_EQ(zv::app::isValidIpv4Host(QString::fromUtf8(c.text)), c.valid) << c.text;
  }
}

// ---------------------------------------------------------------------------
// Catalogue entries

Json entry(const std::string& title, const std::string& type, int rank) {
  // A complete, valid entry; tests break one member at a time. The platform is windows although
  // the requests here ask for linux, so reading an entry does not depend on the platform it names.
  return Json{{"title", title},       {"description", "d"}, {"image", "http://127.0.0.1/p.svg"},
              {"url", "http://x/"},   {"type", type},       {"platform", "windows"},
              {"rank", rank}};
}

// Type names match exactly, including case, and other names map to unknown instead of failing. A
// missing member or one of the wrong JSON type does fail the entry.
TEST(ExplorerInfoRead, TypesAndRequiredMembers) {
  EXPECT_EQ(zv::model::explorerTypeFrom("outer_link"), ExplorerType::outLink);
  EXPECT_EQ(zv::model::explorerTypeFrom("inside_webview"), ExplorerType::insideWebView);
  EXPECT_EQ(zv::model::explorerTypeFrom("app"), ExplorerType::app);
  EXPECT_EQ(zv::model::explorerTypeFrom("Outer_Link"), ExplorerType::unknown);
  EXPECT_EQ(zv::model::explorerTypeFrom("APP"), ExplorerType::unknown);
  EXPECT_EQ(zv::model::explorerTypeFrom(""), ExplorerType::unknown);

  auto ok = ExplorerInfo::fromJson(entry("t", "inside_webview", 7));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->type, ExplorerType::insideWebView);
  EXPECT_EQ(ok->rank, 7);
  EXPECT_EQ(ok->platform, "windows");

  for (const char* key : {"title", "description", "image", "url", "type", "platform", "rank"}) {
    Json missing = entry("t", "app", 1);
    missing.erase(key);
    auto r = ExplorerInfo::fromJson(missing);
    ASSERT_FALSE(r) << key;
    EXPECT_NE(r.error().message.find(key), std::string::npos) << r.error().message;
    Json wrong = entry("t", "app", 1);
    // Each member gets a type it must not have: rank is an integer and gets the text "1", the
    // others are text and get the number 1.
    wrong[key] = std::string(key) == "rank" ? Json("1") : Json(1);
    EXPECT_FALSE(ExplorerInfo::fromJson(wrong)) << key;
  }
  EXPECT_FALSE(ExplorerInfo::fromJson(Json("entry")));
  EXPECT_FALSE(ExplorerInfo::fromJson(Json::array()));
}

// ---------------------------------------------------------------------------
// Against the backend fake

class SettingsTest : public zv::test::AppEnv {
 protected:
  void SetUp() override {
    AppEnv::SetUp();
    ASSERT_TRUE(backend_.start("zorvik-backend", {"--port", "0"}));
    API::session =
        QCoro::waitFor(API::getSession("http://127.0.0.1:" + QString::number(backend_.port())));
    ExplorerInfoUpdater::explorerInfos.clear();
    zv::app::DeviceConfig::config.reset();
    launcher_ = zv::test::RecordingLauncher::install();
    zv::app::setLogObserver([this](const QString& l) { lines_ << l; });
    Global::isDebug = false;
  }
  void TearDown() override {
    // The observer writes to lines_, a member of this fixture, so it goes before the fixture does.
    // launcher_ must not be used once the instance has been replaced.
    zv::app::setLogObserver(nullptr);
    zv::app::UrlLauncher::setInstance(nullptr);
    ExplorerInfoUpdater::explorerInfos.clear();
    AppEnv::TearDown();
  }
  // Takes the whole fault object. A count of -1 keeps the fault armed through repeated attempts,
  // until another fault for the same path takes its place.
  void fault(Json spec) {
    zv::test::httpJson("POST", backend_.base() + "/__testbed/fault",
                       QByteArray::fromStdString(spec.dump()));
  }
  Json requests() { return zv::test::httpJson("GET", backend_.base() + "/__testbed/requests"); }
  int count(const std::string& path) {
    int n = 0;
    // Compares path, which comes without the query string; the full form with the query is in
    // target. Each match adds true, that is 1.
    for (const auto& r : requests()) n += r.value("path", "") == path;
    return n;
  }
  // The snack messages shown, as (text, duration).
  std::vector<std::pair<QString, int>> snacks(const QSignalSpy& spy) {
    std::vector<std::pair<QString, int>> out;
    for (const auto& args : spy) out.emplace_back(args[0].toString(), args[1].toInt());
    return out;
  }
  template <typename T>
  static T wait(QCoro::Task<T> task) {
    return QCoro::waitFor(std::move(task));
  }

  zv::test::FakeProcess backend_;
  zv::test::RecordingLauncher* launcher_ = nullptr;
  QStringList lines_;
};

using Snacks = std::vector<std::pair<QString, int>>;

// Route page ----------------------------------------------------------------

TEST_F(SettingsTest, RoutePageOpensWithTheStoredValuesOnACopy) {
  // The store is filled before the page is built: the shared RouteSetting reads it once and keeps
  // its values, and the page works on a copy of them.
  prefs_->setBool("route.custom_dns_enable", true);
  prefs_->setString("route.custom_dns", "9.9.9.9");
  prefs_->setString("route.socks5_proxy", "127.0.0.1:1080");
  prefs_->sync();
  zv::ui::ProxySettingController page;
  EXPECT_TRUE(page.customDnsEnable());
  EXPECT_EQ(page.property("dnsText").toString(), "9.9.9.9");
  EXPECT_TRUE(page.property("socks5On").toBool()) << "a stored address turns the switch on";
  EXPECT_EQ(page.socks5Text(), "127.0.0.1:1080");

  // Edits stay on the copy until a save.
  page.setEnableSmartRoute(false);
  page.setSocks5Text("127.0.0.1:2080");
  EXPECT_TRUE(RouteSetting::getInstance().enableSmartRoute);
  EXPECT_EQ(RouteSetting::getInstance().socks5Proxy, "127.0.0.1:1080");

  // Without the reset the second page would still get the values read at the top, whatever the
  // store says now.
  RouteSetting::resetInstanceForTests();
  prefs_->remove("route.socks5_proxy");
  prefs_->setBool("route.custom_dns_enable", false);
  prefs_->remove("route.custom_dns");
  zv::ui::ProxySettingController empty;
  EXPECT_FALSE(empty.property("socks5On").toBool());
  EXPECT_EQ(empty.property("dnsText").toString(), "");
}

// One flag stands behind two boxes: the global box shows the opposite of enableSmartRoute, and the
// two DNS boxes share customDnsEnable in the same way. Each handler takes the new state of its
// box, not of the flag.
TEST_F(SettingsTest, CheckBoxesAlwaysShowOppositeStatesAndFlipTwiceReturns) {
  zv::ui::ProxySettingController page;
  ASSERT_TRUE(page.enableSmartRoute());
  // Tapping a box asks for its opposite state.
  page.smartBoxChanged(!page.enableSmartRoute());  // smart box unchecked
  EXPECT_FALSE(page.enableSmartRoute());
  // Smart routing is off, so the global box shows checked, and the tap passes its opposite:
  // !(!false) is false. Unchecking global sets smart routing back to true.
  page.globalBoxChanged(!(!page.enableSmartRoute()));  // global box (checked) unchecked
  EXPECT_TRUE(page.enableSmartRoute()) << "flipping twice returns the mode";
  page.globalBoxChanged(true);
  EXPECT_FALSE(page.enableSmartRoute());
  page.smartBoxChanged(true);
  EXPECT_TRUE(page.enableSmartRoute());

  EXPECT_FALSE(page.customDnsEnable());
  page.customDnsBoxChanged(true);
  EXPECT_TRUE(page.customDnsEnable());
  page.smartDnsBoxChanged(true);
  EXPECT_FALSE(page.customDnsEnable());
  page.smartDnsBoxChanged(false);
  EXPECT_TRUE(page.customDnsEnable());
}

// Each row fills the page, saves once and checks the message, the store and the shared object. A
// save is all or nothing: DNS and proxy are both checked before a key is written, which
// bad_socks_blocks_good_dns shows with a valid DNS that stays unsaved.
TEST_F(SettingsTest, SavePaths) {
  auto* shell = zv::ui::Shell::instance();
  struct Case {
    const char* name;
    bool customDns;
    const char* dns;
    bool socks5On;
    const char* socks5;
    const char* message;  // the one snack shown
    bool saved;
    const char* savedDns;     // "route.custom_dns" afterwards
    const char* savedSocks5;  // "route.socks5_proxy" afterwards
  };
  // The store starts with custom DNS 1.1.1.1 and proxy 127.0.0.1:7000.
  for (const Case& c : std::initializer_list<Case>{
           {"empty_dns", true, "", false, "", "DNS不合法，请重新输入", false, "1.1.1.1",
            "127.0.0.1:7000"},
           {"bad_dns", true, "256.1.1.1", true, "127.0.0.1:1080", "DNS不合法，请重新输入", false,
            "1.1.1.1", "127.0.0.1:7000"},
           // A bad proxy address keeps a valid new DNS from being saved.
           {"bad_socks_blocks_good_dns", true, "8.8.8.8", true, "localhost:1080",
            "Socks5代理地址不合法，请重新输入", false, "1.1.1.1", "127.0.0.1:7000"},
           {"port_zero", false, "", true, "127.0.0.1:0", "Socks5代理地址不合法，请重新输入", false,
            "1.1.1.1", "127.0.0.1:7000"},
           {"both_good", true, "8.8.8.8", true, "127.0.0.1:1080", "保存成功，重连VPN生效", true,
            "8.8.8.8", "127.0.0.1:1080"},
           // Custom DNS off: the DNS text is neither checked nor stored.
           {"dns_off_keeps_old", false, "garbage", true, "127.0.0.1:1080",
            "保存成功，重连VPN生效", true, "1.1.1.1", "127.0.0.1:1080"},
           {"empty_socks_is_no_proxy", false, "", true, "", "保存成功，重连VPN生效", true,
            "1.1.1.1", ""},
           // The switch off means no proxy: a bad leftover address is not
           // checked and nothing is saved for it.
           {"switch_off_clears", false, "", false, "not-an-address", "保存成功，重连VPN生效",
            true, "1.1.1.1", ""},
       }) {
    SCOPED_TRACE(c.name);
    // The reset makes the page built below read the values written next. Each row thus starts from
    // the same store, whatever the row before it saved.
    RouteSetting::resetInstanceForTests();
    prefs_->setBool("route.custom_dns_enable", true);
    prefs_->setString("route.custom_dns", "1.1.1.1");
    prefs_->setString("route.socks5_proxy", "127.0.0.1:7000");
    prefs_->setBool("route.enable_smart_route", true);
    prefs_->sync();
    zv::ui::ProxySettingController page;
    page.setEnableSmartRoute(false);  // another change that must wait for a valid save
    page.setCustomDnsEnable(c.customDns);
    page.setProperty("dnsText", QString::fromUtf8(c.dns));
    page.setProperty("socks5On", c.socks5On);
    page.setSocks5Text(QString::fromUtf8(c.socks5));
    QSignalSpy snack(shell, &zv::ui::Shell::snack);
    EXPECT_EQ(page.saveSettings(), c.saved);
    EXPECT_EQ(snacks(snack), (Snacks{{QString::fromUtf8(c.message), 1000}}));
    EXPECT_EQ(prefs_->getString("route.custom_dns"), QString::fromUtf8(c.savedDns));
    EXPECT_EQ(prefs_->getString("route.socks5_proxy"), QString::fromUtf8(c.savedSocks5));
    // The store started with true and the page set false, so the value shows whether the save went
    // through: saved gives false, refused leaves true. The shared object has to agree.
    EXPECT_EQ(prefs_->getBool("route.enable_smart_route"), !c.saved);
    EXPECT_EQ(RouteSetting::getInstance().enableSmartRoute, !c.saved);
  }
}

// A SOCKS5 address other machines can reach opens the tunnel to them without
// a password: saved only once the user has confirmed the warning.
TEST_F(SettingsTest, AProxyOpenToTheNetworkIsSavedOnlyOnceConfirmed) {
  struct Case {
    const char* address;
    bool asks;
  } cases[] = {{"127.0.0.1:1080", false}, {"127.8.9.10:1080", false}, {"0.0.0.0:1080", true},
               {"192.168.1.20:1080", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    RouteSetting::resetInstanceForTests();
    prefs_->setString("route.socks5_proxy", "");
    prefs_->sync();
    zv::ui::ProxySettingController page;
    page.setProperty("socks5On", true);
    page.setSocks5Text(QString::fromUtf8(c.address));
    QSignalSpy ask(&page, &zv::ui::ProxySettingController::exposureToConfirm);
    // The first save returns false when it has to ask, and the store stays as it was until
    // saveSettings(true) is called with the same input.
    EXPECT_EQ(page.saveSettings(), !c.asks);
    EXPECT_EQ(ask.size(), c.asks ? 1 : 0);
    if (!c.asks) continue;
    EXPECT_TRUE(ask[0][0].toString().contains(QString::fromUtf8(c.address)));
    EXPECT_TRUE(ask[0][0].toString().contains("无需密码"));
    EXPECT_EQ(prefs_->getString("route.socks5_proxy"), "");
    EXPECT_TRUE(page.saveSettings(true));
    EXPECT_EQ(prefs_->getString("route.socks5_proxy"), QString::fromUtf8(c.address));
  }
}

// The page holds the values read before the store changed. Saving writes out all of them, not just
// edited ones, so the seven foreign values are replaced.
TEST_F(SettingsTest, SaveWithoutChangesRewritesEveryKey) {
  auto& shared = RouteSetting::getInstance();
  zv::ui::ProxySettingController page;
  // Someone else wrote the store after the shared object read it.
  prefs_->setBool("route.enable_smart_route", false);
  prefs_->setBool("route.custom_dns_enable", true);
  prefs_->setString("route.custom_dns", "4.4.4.4");
  prefs_->setBool("route.ad_filter_enable", true);
  prefs_->setString("ad_block_dns", "10.9.9.9");
  prefs_->setBool("route.disable_tun", true);
  prefs_->setString("route.socks5_proxy", "127.0.0.1:9");
  prefs_->sync();
  ASSERT_TRUE(page.saveSettings());
  EXPECT_EQ(prefs_->getBool("route.enable_smart_route"), true);
  EXPECT_EQ(prefs_->getBool("route.custom_dns_enable"), false);
  EXPECT_EQ(prefs_->getString("route.custom_dns"), "");
  EXPECT_EQ(prefs_->getBool("route.ad_filter_enable"), false);
  EXPECT_EQ(prefs_->getString("ad_block_dns"), "");
  EXPECT_EQ(prefs_->getBool("route.disable_tun"), false);
  EXPECT_EQ(prefs_->getString("route.socks5_proxy"), "");
  EXPECT_TRUE(shared.enableSmartRoute);
}

TEST_F(SettingsTest, SavedRouteSettingsAreWhatTheTunnelStartCarries) {
  zv::ui::ProxySettingController page;
  page.globalBoxChanged(true);
  page.customDnsBoxChanged(true);
  page.setProperty("dnsText", "8.8.8.8");
  page.setProperty("socks5On", true);
  page.setSocks5Text("127.0.0.1:1080");
  page.setDisableTUN(true);
  ASSERT_TRUE(page.saveSettings());
  // dump() is compared as text, so key order counts too. dns holds the custom address because
  // custom DNS is on, and the TUN flag and the proxy travel beside it.
  EXPECT_EQ(RouteSetting::getInstance().toJson().dump(),
            R"({"enableSmartRoute":false,"dns":"8.8.8.8","disableTUN":true,"socks5Proxy":"127.0.0.1:1080"})");
  // A new process reads the same from the store.
  RouteSetting::resetInstanceForTests();
  EXPECT_EQ(RouteSetting::getInstance().toJson().dump(),
            R"({"enableSmartRoute":false,"dns":"8.8.8.8","disableTUN":true,"socks5Proxy":"127.0.0.1:1080"})");

  // Switching the proxy off and saving removes it from what is sent.
  zv::ui::ProxySettingController again;
  EXPECT_TRUE(again.property("socks5On").toBool());
  // No key of its own holds the switch: off is saved as an empty address, and a page opened later
  // finds the switch off for that reason.
  again.setProperty("socks5On", false);
  ASSERT_TRUE(again.saveSettings());
  EXPECT_EQ(RouteSetting::getInstance().toJson()["socks5Proxy"], "");
  EXPECT_EQ(again.socks5Text(), "127.0.0.1:1080") << "the field keeps the text";
}

// Ad filter ------------------------------------------------------------------

TEST_F(SettingsTest, AdFilterWritesThroughAtOnce) {
  auto* shell = zv::ui::Shell::instance();
  // The filter works through DNS: with it on, this address becomes the dns value in toJson().
  prefs_->setString("ad_block_dns", "127.0.0.53");
  prefs_->sync();
  zv::ui::AdFilterController page;
  EXPECT_FALSE(page.enableAdFilter());
  QSignalSpy snack(shell, &zv::ui::Shell::snack);
  // The value is stored at once; unlike the route page there is no save step to wait for.
  page.setAdFilter(true);
  EXPECT_TRUE(page.enableAdFilter());
  EXPECT_EQ(prefs_->getBool("route.ad_filter_enable"), true);
  EXPECT_EQ(RouteSetting::getInstance().toJson()["dns"], "127.0.0.53");
  page.setAdFilter(false);
  EXPECT_EQ(prefs_->getBool("route.ad_filter_enable"), false);
  EXPECT_EQ(snacks(snack), (Snacks{{"广告过滤器已开启，重启VPN生效", 1000},
                                   {"广告过滤器已关闭，重启VPN生效", 1000}}));
  // Off screen: stored, but nothing said.
  page.setProperty("onScreen", false);
  page.setAdFilter(true);
  EXPECT_EQ(prefs_->getBool("route.ad_filter_enable"), true);
  EXPECT_EQ(snack.size(), 2);
  zv::ui::AdFilterController reopened;
  EXPECT_TRUE(reopened.enableAdFilter());
}

// Explorer catalogue -------------------------------------------------------

std::vector<std::string> titles(const ExplorerInfoUpdater::List& list) {
  std::vector<std::string> out;
  for (const auto& e : list) out.push_back(e.title);
  return out;
}

// The result has three outcomes. An error means the answer could not be read, an empty optional
// means the request failed, and a list, which may itself be empty, means success; hence the double
// ** to reach the titles.
TEST_F(SettingsTest, CatalogueIsSortedFilteredAndCached) {
  auto r = wait(ExplorerInfoUpdater::updateExplorerInfo(false));
  ASSERT_TRUE(r) << r.error().toStdString();
  ASSERT_TRUE(r->has_value());
  // The demo catalogue: ranks 3, 1, 2, 0 (wrong case), 4 (unknown), 5.
  const auto expected = std::vector<std::string>{
      "新手指南", "Telegram 频道", "KelvraVPN 官网",
      "全球流媒体解锁指南：Netflix、HBO、Disney+ 与更多平台的观看设置与常见问题"};
  // Of the six demo entries ranks 0 and 4 drop out, and the rest come in the order 1, 2, 3, 5. The
  // cache must hold the same filtered list, not the raw answer.
  EXPECT_EQ(titles(**r), expected);
  EXPECT_EQ(titles(ExplorerInfoUpdater::explorerInfos), expected);
  // The query names the platform.
  Json req = requests().back();
  EXPECT_EQ(req["path"], "/api/v1/explorer");
  EXPECT_EQ(req["target"], "/api/v1/explorer?platform=linux");

  // A second call without refresh makes no request.
  const int before = count("/api/v1/explorer");
  auto cached = wait(ExplorerInfoUpdater::updateExplorerInfo(false));
  ASSERT_TRUE(cached && cached->has_value());
  EXPECT_EQ(titles(**cached), expected);
  EXPECT_EQ(count("/api/v1/explorer"), before);

  // A failed refresh yields nothing and keeps the earlier entries.
  fault({{"path", "/api/v1/explorer"}, {"status", 503}, {"count", -1}});
  auto failed = wait(ExplorerInfoUpdater::updateExplorerInfo(true));
  ASSERT_TRUE(failed);
  EXPECT_FALSE(failed->has_value());
  EXPECT_EQ(titles(ExplorerInfoUpdater::explorerInfos), expected);
  EXPECT_EQ(count("/api/v1/explorer"), before + 3) << "three attempts";

  // An unreadable entry fails the whole update; the cache stays.
  Json bad = Json::array({entry("a", "app", 1), entry("b", "app", 2)});
  bad[1].erase("image");
  fault({{"path", "/api/v1/explorer"},
         {"status", 200},
         {"json", {{"code", 0}, {"data", bad}}},
         {"count", -1}});
  auto broken = wait(ExplorerInfoUpdater::updateExplorerInfo(true));
  ASSERT_FALSE(broken);
  EXPECT_NE(broken.error().indexOf("image"), -1) << broken.error().toStdString();
  EXPECT_EQ(titles(ExplorerInfoUpdater::explorerInfos), expected);

  // An empty catalogue replaces the cache and yields an empty list.
  fault({{"path", "/api/v1/explorer"},
         {"status", 200},
         {"json", {{"code", 0}, {"data", Json::array()}}},
         {"count", -1}});
  auto empty = wait(ExplorerInfoUpdater::updateExplorerInfo(true));
  ASSERT_TRUE(empty && empty->has_value());
  EXPECT_TRUE((*empty)->empty());
}

// Takes one page through a slow answer, then a second page through an empty answer, a retry and an
// unreadable answer. Progress of 1 or more means loading has ended, with or without entries, so
// the waits below look for that.
TEST_F(SettingsTest, ExplorerPageProgressCreepsThenShowsTheAnswer) {
  fault({{"path", "/api/v1/explorer"}, {"status", 0}, {"delay_ms", 1500}, {"count", 1}});
  zv::ui::ExplorerController page;
  std::vector<double> seen;
  QObject::connect(&page, &zv::ui::ExplorerController::progressChanged,
                   [&] { seen.push_back(page.progress()); });
  page.startLoading();
  EXPECT_EQ(page.progress(), 0);
  ASSERT_TRUE(QTest::qWaitFor([&] { return page.progress() >= 1; }, 10000));
  ASSERT_GE(seen.size(), 5u) << "the bar moved while waiting";
  double highest = 0;
  for (size_t i = 0; i + 1 < seen.size(); ++i) {
    // A finished value is capped at 1.0 before the comparison. A step from 0.30 to 0.35 passes;
    // the same value signalled twice fails.
    EXPECT_GT(seen[i + 1] >= 1 ? 1.0 : seen[i + 1], seen[i]) << "it only grows";
    // The loop stops one short, so the final jump to 1 is left out and highest is the largest
    // value before the answer.
    highest = std::max(highest, seen[i]);
  }
  EXPECT_GT(highest, 0.4);
  EXPECT_LT(highest, 0.7) << "it never passes 70 % before the answer";
  EXPECT_EQ(page.entries().size(), 4);
  EXPECT_EQ(page.entries()[0].toMap()["title"].toString(), "新手指南");
  EXPECT_EQ(page.entries()[0].toMap()["type"].toString(), "inside_webview");

  // An empty catalogue: loading ends with no entries (the failure view).
  ExplorerInfoUpdater::explorerInfos.clear();
  fault({{"path", "/api/v1/explorer"},
         {"status", 200},
         {"json", {{"code", 0}, {"data", Json::array()}}},
         {"count", 1}});
  zv::ui::ExplorerController failing;
  failing.startLoading();
  ASSERT_TRUE(QTest::qWaitFor([&] { return failing.progress() >= 1; }, 10000));
  EXPECT_TRUE(failing.entries().isEmpty());
  // The retry tap loads again from 0.
  failing.startLoading();
  // The empty answer was used up by count 1 and left the cache empty, so this load gets the real
  // catalogue. Progress must be back at 0, or the wait below would return at once.
  EXPECT_EQ(failing.progress(), 0);
  ASSERT_TRUE(QTest::qWaitFor([&] { return failing.progress() >= 1; }, 10000));
  EXPECT_EQ(failing.entries().size(), 4);

  // A failed load ends the loading state and keeps the list shown.
  ExplorerInfoUpdater::explorerInfos.clear();
  Json bad = Json::array({entry("a", "app", 1)});
  bad[0]["rank"] = "first";
  fault({{"path", "/api/v1/explorer"},
         {"status", 200},
         {"json", {{"code", 0}, {"data", bad}}},
         {"count", 1}});
  failing.startLoading();
  ASSERT_TRUE(QTest::qWaitFor([&] { return failing.progress() >= 1; }, 10000));
  EXPECT_EQ(failing.entries().size(), 4);
}

TEST_F(SettingsTest, TapOpensEachKindItsOwnWay) {
  auto* nav = zv::ui::NavigationService::instance();
  QSignalSpy pushed(nav, &zv::ui::NavigationService::pushRequested);
  zv::ui::ExplorerController page;
  using Mode = zv::app::UrlLauncher::Mode;
  auto make = [](const char* type, const char* url) {
    // The dereference below needs a readable entry, which holds even for no_such_kind: the reader
    // accepts an unknown type name.
    auto e = ExplorerInfo::fromJson(entry("标题", type, 1));
    e->url = url;
    e->type = zv::model::explorerTypeFrom(type);
    return *e;
  };
  page.handlerTap(make("outer_link", "https://www.zorvik.test/a"));
  page.handlerTap(make("app", "https://t.me/zorvikvpn"));
  page.handlerTap(make("no_such_kind", "https://www.zorvik.test/c"));
  ASSERT_EQ(launcher_->launched.size(), 2u);
  EXPECT_EQ(launcher_->launched[0].url, "https://www.zorvik.test/a");
  EXPECT_EQ(launcher_->launched[0].mode, Mode::inAppBrowserView);
  EXPECT_EQ(launcher_->launched[1].url, "https://t.me/zorvikvpn");
  EXPECT_EQ(launcher_->launched[1].mode, Mode::externalApplication);
  EXPECT_EQ(pushed.size(), 0);
  // This kind stays inside the app: it asks for a page push with url and title as properties, and
  // the launcher's count stays at 2.
  page.handlerTap(make("inside_webview", "http://127.0.0.1:1/web/guide.html"));
  ASSERT_EQ(pushed.size(), 1);
  EXPECT_EQ(pushed[0][0].toUrl(), QUrl("qrc:/Zorvik/qml/explorer/WebViewPage.qml"));
  QVariantMap props = pushed[0][1].toMap();
  EXPECT_EQ(props["url"].toString(), "http://127.0.0.1:1/web/guide.html");
  EXPECT_EQ(props["title"].toString(), "标题");
  EXPECT_EQ(launcher_->launched.size(), 2u);
  // An index outside the list shown does nothing.
  page.handlerTap(5);
  page.handlerTap(-1);
  EXPECT_EQ(launcher_->launched.size(), 2u);
}

// Update check ---------------------------------------------------------------

Json update(bool force) {
  return Json{{"code", 0},
              {"data",
               {{"download_url", "https://www.zorvik.test/download"},
                {"force_update", force},
                {"version", "2.1.0"},
                {"update_info", "notes"}}}};
}

// The result tells three cases apart: true when the dialog was asked for, false when there was
// nothing to show or no screen to show it on, and an error when the answer lacked a member. The
// dialog signal is checked beside it, since the two have to agree.
TEST_F(SettingsTest, UpdateCheck) {
  auto* ctl = zv::ui::UpdateController::instance();
  QSignalSpy dialog(ctl, &zv::ui::UpdateController::showUpdateDialog);
  // Tells whether the screen that started the check is still there once the answer arrives. The
  // controller shows no dialog if it returns false.
  auto shown = [] { return true; };

  // The demo backend has no update for this build.
  auto none = wait(ctl->checkUpdate(shown));
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_EQ(dialog.size(), 0);
  Json req = requests().back();
  EXPECT_EQ(req["target"], "/api/v1/app_update?platform=linux&version=1.4.2l&version_code=7");

  for (bool force : {false, true}) {
    fault({{"path", "/api/v1/app_update"}, {"status", 200}, {"json", update(force)}, {"count", 1}});
    auto r = wait(ctl->checkUpdate(shown));
    ASSERT_TRUE(r);
    EXPECT_TRUE(*r);
    ASSERT_EQ(dialog.size(), 1);
    EXPECT_EQ(dialog[0][0].toString(), "2.1.0");
    EXPECT_EQ(dialog[0][1].toString(), "notes");
    EXPECT_EQ(dialog[0][2].toString(), "https://www.zorvik.test/download");
    EXPECT_EQ(dialog[0][3].toBool(), force);
    dialog.clear();
  }

  // The screen that asked has gone by the time the answer comes.
  fault({{"path", "/api/v1/app_update"}, {"status", 200}, {"json", update(false)}, {"count", 1}});
  auto gone = wait(ctl->checkUpdate([] { return false; }));
  ASSERT_TRUE(gone);
  EXPECT_FALSE(*gone);
  EXPECT_EQ(dialog.size(), 0);

  // A member missing: an error, no dialog.
  Json noVersion = update(false);
  noVersion["data"].erase("version");
  fault({{"path", "/api/v1/app_update"}, {"status", 200}, {"json", noVersion}, {"count", 1}});
  auto broken = wait(ctl->checkUpdate(shown));
  EXPECT_FALSE(broken);
  EXPECT_EQ(dialog.size(), 0);

  // No backend at all: false after the attempts.
  API::session = QCoro::waitFor(API::getSession("http://127.0.0.1:" +
                                                QString::number(zv::test::freePort())));
  // Nothing listens on the free port, so the attempts fail to connect. That yields false and not
  // an error, unlike the unreadable answer above.
  auto down = wait(ctl->checkUpdate(shown));
  ASSERT_TRUE(down);
  EXPECT_FALSE(*down);
  EXPECT_EQ(dialog.size(), 0);
}

TEST_F(SettingsTest, DownloadOpensOnlyWhatCanBeOpened) {
  auto* ctl = zv::ui::UpdateController::instance();
  ctl->download("https://www.zorvik.test/download");
  // download() can return before the launcher has been asked, so the test waits for the question
  // and then 50 ms more, in which a wrong launch would show up.
  ASSERT_TRUE(QTest::qWaitFor([&] { return !launcher_->asked.isEmpty(); }, 2000));
  QTest::qWait(50);
  EXPECT_TRUE(launcher_->launched.empty()) << "the desktop cannot open it: nothing happens";
  launcher_->openableSchemes = {"https"};
  ctl->download("https://www.zorvik.test/download");
  ASSERT_TRUE(QTest::qWaitFor([&] { return !launcher_->launched.empty(); }, 2000));
  EXPECT_EQ(launcher_->launched[0].url, "https://www.zorvik.test/download");
  EXPECT_EQ(launcher_->launched[0].mode, zv::app::UrlLauncher::Mode::externalApplication);
}

// Settings tab --------------------------------------------------------------

std::shared_ptr<const zv::model::User> userWithEmail(const std::string& email) {
  zv::model::User u;
  u.meta.email = email;
  return std::make_shared<const zv::model::User>(u);
}

// A missing user and a user without e-mail both show as guest. The page keeps the account text it
// read, whereas the website and the debug flag follow their globals while the page is open.
TEST_F(SettingsTest, AccountBlockVersionAndWebsite) {
  Global::user.reset();
  {
    zv::ui::SettingsController page;
    EXPECT_EQ(page.accountText(), "游客");
  }
  Global::user = userWithEmail("");
  zv::ui::SettingsController page;
  EXPECT_EQ(page.accountText(), "游客");
  EXPECT_EQ(page.versionText(), "1.4.2l(7)");
  EXPECT_EQ(page.website(), "https://www.zorvik.test") << "the deployment's default";
  // The config value wins over the deployment's default, and the page already open sees it without
  // a new one being built.
  zv::app::DeviceConfig::config = Json{{"website", "https://site.zorvik.test"}};
  EXPECT_EQ(page.website(), "https://site.zorvik.test");

  // A page over the main window closes (the account page, in the app):
  // the user is read again.
  Global::user = userWithEmail("new@zorvik.test");
  EXPECT_EQ(page.accountText(), "游客");
  zv::ui::NavigationService::instance()->notifyPopped();
  EXPECT_EQ(page.accountText(), "new@zorvik.test");

  EXPECT_FALSE(page.isDebug());
  Global::isDebug = true;
  EXPECT_TRUE(page.isDebug());
  Global::isDebug = false;
}

// An unknown or empty name returns false and pushes nothing; the six names below each push one
// page, giving 6 signals.
TEST_F(SettingsTest, RowsOpenTheirPagesAndUnknownNamesNothing) {
  auto* nav = zv::ui::NavigationService::instance();
  QSignalSpy pushed(nav, &zv::ui::NavigationService::pushRequested);
  zv::ui::SettingsController page;
  EXPECT_FALSE(page.openPage("NoSuchPage"));
  EXPECT_FALSE(page.openPage(""));
  EXPECT_EQ(pushed.size(), 0);
  for (const char* name : {"ProxySettingPage", "AdFilterPage", "QuestionPage", "AccountPage",
                           "SupportPage", "LogListLogPage"}) {
    EXPECT_TRUE(page.openPage(name)) << name;
  }
  EXPECT_EQ(pushed.size(), 6);
}

TEST_F(SettingsTest, WebsiteOpensOnlyWhenItCan) {
  zv::ui::SettingsController page;
  page.openWebsite();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !launcher_->asked.isEmpty(); }, 2000));
  EXPECT_TRUE(lines_.contains("url: https://www.zorvik.test"));
  EXPECT_TRUE(launcher_->launched.empty());
  launcher_->openableSchemes = {"https"};
  page.openWebsite();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !launcher_->launched.empty(); }, 2000));
  EXPECT_EQ(launcher_->launched[0].url, "https://www.zorvik.test");
  EXPECT_EQ(launcher_->launched[0].mode, zv::app::UrlLauncher::Mode::externalApplication);
}

// Each row lists what the desktop can open and the links that should be asked about, in order. The
// app link comes first; the web address is tried when that cannot be opened. With tg openable the
// list has one link; with only https it has two and the second is launched.
TEST_F(SettingsTest, ChannelsTryTheAppLinkThenTheWebAddress) {
  auto s = zv::app::DeploySettings::current();
  s.telegramChannel = "zorvikvpn";
  s.telegramWeb = "https://t.me/zorvikvpn";
  s.xAccount = "zorvik_x";
  s.xWeb = "https://x.com/zorvik_x";
  zv::app::DeploySettings::setCurrent(s);
  zv::ui::SettingsController page;
  auto* shell = zv::ui::Shell::instance();
  QSignalSpy snack(shell, &zv::ui::Shell::snack);
  struct Case {
    const char* name;
    QStringList openable;
    bool twitter;
    QStringList asked;
    QString launched;  // empty: nothing
  };
  for (const Case& c : std::vector<Case>{
           {"telegram_app", {"tg", "https"}, false, {"tg://resolve?domain=zorvikvpn"},
            "tg://resolve?domain=zorvikvpn"},
           {"telegram_web", {"https"}, false,
            {"tg://resolve?domain=zorvikvpn", "https://t.me/zorvikvpn"}, "https://t.me/zorvikvpn"},
           {"telegram_none", {}, false,
            {"tg://resolve?domain=zorvikvpn", "https://t.me/zorvikvpn"}, ""},
           {"x_app", {"twitter"}, true, {"twitter://user?screen_name=zorvik_x"},
            "twitter://user?screen_name=zorvik_x"},
           {"x_web", {"https"}, true,
            {"twitter://user?screen_name=zorvik_x", "https://x.com/zorvik_x"},
            "https://x.com/zorvik_x"},
       }) {
    SCOPED_TRACE(c.name);
    // A fresh launcher per row starts with empty lists, so asked and launched hold just this row's
    // links.
    launcher_ = zv::test::RecordingLauncher::install();
    launcher_->openableSchemes = c.openable;
    c.twitter ? page.openTwitter() : page.openTelegram();
    // Waits for the expected number of questions, then 50 ms longer. A question too many, such as
    // the web address after the app link worked, would then fail the exact comparison.
    ASSERT_TRUE(QTest::qWaitFor([&] { return launcher_->asked.size() >= c.asked.size(); }, 2000));
    QTest::qWait(50);
    EXPECT_EQ(launcher_->asked, c.asked);
    if (c.launched.isEmpty()) {
      EXPECT_TRUE(launcher_->launched.empty());
    } else {
      ASSERT_EQ(launcher_->launched.size(), 1u);
      EXPECT_EQ(launcher_->launched[0].url, c.launched);
      EXPECT_EQ(launcher_->launched[0].mode, zv::app::UrlLauncher::Mode::externalApplication);
    }
  }
  // Only the link nothing could open says so.
  ASSERT_EQ(snack.size(), 1);
  EXPECT_EQ(snack[0][0].toString(), "无法打开链接：没有找到可用的浏览器");
}

TEST_F(SettingsTest, CheckUpdateMessages) {
  auto* shell = zv::ui::Shell::instance();
  auto* ctl = zv::ui::UpdateController::instance();
  QSignalSpy dialog(ctl, &zv::ui::UpdateController::showUpdateDialog);
  zv::ui::SettingsController page;
  const int before = count("/api/v1/app_update");
  // Runs one check and compares all its messages. The first one is sent before checkUpdate()
  // returns, which is why front() can be read at once. The wait ends when the expected number is
  // reached; the last 300 ms leave room for an extra message, which would break the comparison.
  auto run = [&](Snacks expected) {
    QSignalSpy snack(shell, &zv::ui::Shell::snack);
    page.checkUpdate();
    EXPECT_EQ(snacks(snack).front(), (std::pair<QString, int>{"检查更新中...", 1000}))
        << "always first";
    QTest::qWait(100);
    (void)QTest::qWaitFor([&] { return snack.size() >= static_cast<qsizetype>(expected.size()); },
                          10000);
    QTest::qWait(300);
    EXPECT_EQ(snacks(snack), expected);
  };
  // Up to date.
  run({{"检查更新中...", 1000}, {"已经是最新版本", 4000}});
  EXPECT_EQ(dialog.size(), 0);
  EXPECT_EQ(count("/api/v1/app_update"), before + 1);
  // Backend failing: the check could not ask, and says so.
  fault({{"path", "/api/v1/app_update"}, {"status", 503}, {"count", 3}});
  // Three faults use up the three attempts; with two, the third would have got an answer. The text
  // differs from the up-to-date message, although the controller's own checkUpdate yields false in
  // both situations.
  run({{"检查更新中...", 1000}, {"无法检查更新，请检查网络后重试", 4000}});
  // A newer version: the dialog is all.
  fault({{"path", "/api/v1/app_update"}, {"status", 200}, {"json", update(true)}, {"count", 1}});
  // The message count is already met here, so the two fixed waits, 400 ms together, are what give
  // the dialog time to appear.
  run({{"检查更新中...", 1000}});
  EXPECT_EQ(dialog.size(), 1);
  // An unreadable answer: no message.
  fault({{"path", "/api/v1/app_update"},
         {"status", 200},
         {"json", {{"code", 0}, {"data", "2.1.0"}}},
         {"count", 1}});
  // data is text where an object is expected. The dialog count stays at 1, the one from the run
  // before.
  run({{"检查更新中...", 1000}});
  EXPECT_EQ(dialog.size(), 1);
  // The page left the screen before the answer: no message and no dialog.
  fault({{"path", "/api/v1/app_update"}, {"status", 0}, {"delay_ms", 800}, {"count", 1}});
  // run() does not fit here, because the page has to leave the screen between the call and the
  // answer.
  QSignalSpy snack(shell, &zv::ui::Shell::snack);
  page.checkUpdate();
  page.setProperty("onScreen", false);
  // Longer than the 800 ms delay, so the answer has had time to arrive before the messages are
  // compared.
  QTest::qWait(1500);
  EXPECT_EQ(snacks(snack), (Snacks{{"检查更新中...", 1000}}));
}

}  // namespace

// The program has its own main because the tests need a QGuiApplication: waits and timers run on
// its event loop, and it has to exist before the first test. Qt takes its own arguments out first,
// then GoogleTest parses the rest.
int main(int argc, char** argv) {
  QGuiApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
