// The "设置" and "发现" tabs in the real window under Xvfb, against the
// backend fake: the settings rows in their order, the route, ad-filter and
// question pages, the update dialog (at start and from the settings row),
// the explorer list and its failure view, and an in-app web page served on
// loopback, shown by the embedded browser.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QImage>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQmlExtensionPlugin>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <memory>

#include "core/explorer_info_updater.h"
#include "core/global.h"
#include "core/prefs.h"
#include "core/route_setting.h"
#include "fake_world.h"
#include "recording_launcher.h"
#include "ui/app_setup.h"
#include "ui/navigation_service.h"
#include "ui/shell.h"
#include "ui/update_controller.h"
#include "vpn/vpn_controller.h"
#include "fake_tunnel.h"
#include "net/api.h"
#include "ui/tunnel_control.h"
#include "window_driver.h"

Q_IMPORT_QML_PLUGIN(ZorvikPlugin)

namespace {

using zv::model::Json;

class SettingsUi : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    world_ = new zv::test::FakeWorld;
    ASSERT_TRUE(world_->start());
    QString settings = world_->writeSettings();
    {
      zv::app::Prefs prefs(world_->prefsFile());
      prefs.setString("cookie", world_->demoCookie());
      prefs.sync();
    }
    // The shell's update check at start finds a newer build.
    world_->fault({{"path", "/api/v1/app_update"},
                   {"status", 200},
                   {"json", update(false)},
                   {"count", 1}});
    launcher_ = zv::test::RecordingLauncher::install();
    setup_ = new zv::ui::AppSetup(zv::ui::setupApp(settings));
    ASSERT_TRUE(setup_->error.isEmpty()) << setup_->error.toStdString();
    engine_ = new QQmlApplicationEngine;
    ASSERT_TRUE(zv::ui::loadMainWindow(*engine_));
    window_ = qobject_cast<QQuickWindow*>(engine_->rootObjects().first());
    ASSERT_TRUE(window_);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window_));
    ui_ = new zv::test::WindowDriver(window_);
  }
  static void TearDownTestSuite() {
    delete ui_;
    delete engine_;
    QTest::qWait(100);
    delete setup_;
    delete world_;
    zv::app::UrlLauncher::setInstance(nullptr);
  }

  static Json update(bool force) {
    return Json{{"code", 0},
                {"data",
                 {{"download_url", "https://www.zorvik.test/download"},
                  {"force_update", force},
                  {"version", "2.1.0"},
                  {"update_info", "1. 新增路由设置\n2. 修复若干问题"}}}};
  }
  QString shot(const QString& name) {
    QString path = zv::test::screenshotDir() + "/" + name;
    EXPECT_TRUE(window_->grabWindow().save(path)) << path.toStdString();
    zv::test::expectPicture(path, window_->size() * window_->devicePixelRatio());
    return path;
  }
  QQuickItem* need(const QString& name, int ms = 15000) {
    QQuickItem* item = ui_->waitFor(name, ms);
    EXPECT_TRUE(item) << name.toStdString();
    return item;
  }
  void tab(int index) {
    ui_->click(need("tab" + QString::number(index)));
    ui_->settle();
  }
  void back() {
    ui_->click(need("backButton"));
    ui_->settle();
  }
  QString snackText() {
    QQuickItem* s = ui_->waitFor("snackText", 5000);
    return s ? s->property("text").toString() : QString();
  }
  // Titles of the visible entries of the settings list, top to bottom.
  QStringList settingsRows() {
    QStringList out;
    QQuickItem* list = ui_->now("settingsList");
    if (!list) return out;
    for (QQuickItem* child : list->childItems()) {
      if (!child->isVisible()) continue;
      out << child->property("rowTitle").toString();
    }
    return out;
  }

  static inline zv::test::FakeWorld* world_ = nullptr;
  static inline zv::ui::AppSetup* setup_ = nullptr;
  static inline QQmlApplicationEngine* engine_ = nullptr;
  static inline QQuickWindow* window_ = nullptr;
  static inline zv::test::WindowDriver* ui_ = nullptr;
  static inline zv::test::RecordingLauncher* launcher_ = nullptr;
};

TEST_F(SettingsUi, A_UpdateDialogAtStart) {
  ASSERT_TRUE(need("homePage"));
  QQuickItem* dialog = need("updateTitle");
  ASSERT_TRUE(dialog);
  ui_->settle();
  EXPECT_EQ(ui_->now("updateTitle")->property("text").toString(), "发现新版本 2.1.0");
  EXPECT_EQ(ui_->now("updateInfo")->property("text").toString(), "1. 新增路由设置\n2. 修复若干问题");
  QQuickItem* later = ui_->now("laterButton");
  QQuickItem* download = ui_->now("downloadButton");
  ASSERT_TRUE(later && download);
  EXPECT_EQ(later->property("text").toString(), "下次再说");
  EXPECT_EQ(download->property("text").toString(), "立即下载");
  EXPECT_LT(later->mapToScene({}).x(), download->mapToScene({}).x()) << "下次再说 first";
  QString path = shot("update-dialog.png");
  {
    // Just outside the dialog's edges, near its corners, is the dimmed page:
    // no white marks.
    const QImage picture(path);
    const qreal dpr = window_->devicePixelRatio();
    // The title's column is the dialog's content; its parent the dialog itself.
    QQuickItem* box = dialog->parentItem()->parentItem();
    ASSERT_TRUE(box);
    const QRectF r = box->mapRectToScene(QRectF(0, 0, box->width(), box->height()));
    QList<QPointF> outside;
    for (int d = 4; d <= 70; d += 2) {
      outside << QPointF(r.right() - d, r.top() - 2) << QPointF(r.left() + d, r.top() - 2)
              << QPointF(r.right() - d, r.bottom() + 1.5) << QPointF(r.left() + d, r.bottom() + 1.5);
    }
    for (QPointF p : outside) {
      const QColor c = picture.pixelColor((p * dpr).toPoint());
      EXPECT_LT(c.lightness(), 200) << "a white mark at " << p.x() << "," << p.y() << ": "
                                    << c.name().toStdString();
    }
  }
  EXPECT_EQ(world_->count("/api/v1/app_update"), 1) << "one check at start";
  ui_->click(later);
  EXPECT_TRUE(ui_->waitGone("updateTitle"));
  EXPECT_TRUE(launcher_->asked.isEmpty());
}

TEST_F(SettingsUi, B_SettingsRowsInOrder) {
  tab(2);
  ASSERT_TRUE(need("settingsPage"));
  const QStringList expected{"设置",    "account",  "高级设置", "路由设置",          "广告过滤器",
                             "帮助",    "常见问题", "提交工单", "关于",              "前往官网",
                             "检查更新", "关注我们的频道", "关注我们的Twitter", "通用",
                             "登录时启动", "spacer"};
  EXPECT_EQ(settingsRows(), expected);
  EXPECT_EQ(ui_->now("accountText")->property("text").toString(), "demo@zorvik.test");
  QQuickItem* website = ui_->now("websiteRow");
  EXPECT_EQ(website->property("trailingText").toString(), "https://www.zorvik.test");
  EXPECT_EQ(ui_->now("updateRow")->property("trailingText").toString(),
            zv::app::Global::getVersion() + "(" + QString::number(zv::app::Global::buildNumber) +
                ")");
  EXPECT_FALSE(ui_->now("logRow")) << "no log row outside debug mode";
  shot("settings-tab.png");

  // The account block and the support row open their pages; the back arrow returns.
  const std::pair<const char*, const char*> opens[] = {{"accountButton", "accountPage"},
                                                       {"supportRow", "supportPage"}};
  for (const auto& [row, page] : opens) {
    ui_->click(ui_->now(row));
    ASSERT_TRUE(ui_->waitFor(page, 5000)) << row << " did not open " << page;
    ui_->settle();
    ui_->click(ui_->now("backButton"));
    ASSERT_TRUE(ui_->waitGone(page, 5000)) << page;
    ui_->settle();
  }

  // Debug mode on: the log row appears, last before the spacer.
  zv::app::Global::isDebug = true;
  tab(0);
  tab(2);
  QStringList withDebug = expected;
  withDebug.insert(withDebug.size() - 1, "运行日志");
  EXPECT_EQ(settingsRows(), withDebug);
  zv::app::Global::isDebug = false;
  tab(0);
  tab(2);
  EXPECT_EQ(settingsRows(), expected);
}

// Start at login: the row shows whether the autostart entry is there, and
// switching it writes or removes the entry naming this very program.
TEST_F(SettingsUi, B_StartAtLoginRow) {
  QTemporaryDir config;
  ASSERT_TRUE(config.isValid());
  const QByteArray before = qgetenv("XDG_CONFIG_HOME");
  qputenv("XDG_CONFIG_HOME", config.path().toUtf8());
  const QString entry = config.path() + "/autostart/zorvikvpn.desktop";
  tab(2);
  ASSERT_TRUE(need("settingsPage"));
  QQuickItem* row = need("startAtLoginSwitch");
  ASSERT_TRUE(row);
  // The row sits below the fold: the list is scrolled to it, as a user would.
  QQuickItem* flick = row;
  while (flick && !flick->inherits("QQuickFlickable")) flick = flick->parentItem();
  ASSERT_TRUE(flick);
  const qreal most = qMax<qreal>(0, flick->property("contentHeight").toReal() - flick->height());
  flick->setProperty("contentY", most);
  ui_->settle();
  EXPECT_FALSE(row->property("on").toBool());
  EXPECT_FALSE(QFile::exists(entry));
  ui_->click(row);
  ASSERT_TRUE(QTest::qWaitFor([&] { return QFile::exists(entry); }, 3000)) << "no autostart entry";
  EXPECT_TRUE(row->property("on").toBool());
  QFile f(entry);
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  const QString text = QString::fromUtf8(f.readAll());
  EXPECT_TRUE(text.startsWith("[Desktop Entry]\n")) << text.toStdString();
  EXPECT_TRUE(text.contains("\nType=Application\n")) << text.toStdString();
  EXPECT_TRUE(text.contains("\nExec=\"" + QCoreApplication::applicationFilePath() + "\"\n")) << text.toStdString();
  ui_->settle();
  shot("settings-start-at-login.png");
  ui_->click(row);
  ASSERT_TRUE(QTest::qWaitFor([&] { return !QFile::exists(entry); }, 3000)) << "the entry stayed";
  EXPECT_FALSE(row->property("on").toBool());
  flick->setProperty("contentY", 0);
  ui_->settle();
  if (before.isNull()) qunsetenv("XDG_CONFIG_HOME");
  else qputenv("XDG_CONFIG_HOME", before);
}

TEST_F(SettingsUi, C_CheckUpdateFromTheSettingsRow) {
  ASSERT_TRUE(need("settingsPage"));
  // None on the backend: "检查更新中..." then "已经是最新版本".
  world_->reset();
  ui_->click(ui_->now("updateRow"));
  EXPECT_EQ(snackText(), "检查更新中...");
  EXPECT_TRUE(QTest::qWaitFor([&] { return snackText() == "已经是最新版本"; }, 10000));
  // "检查更新中..." shows first for its whole second, then the answer; a
  // message still on screen is not overwritten.
  EXPECT_TRUE(QTest::qWaitFor([&] { return !ui_->now("snackText"); }, 6000));
  // The backend failing: the check says it could not ask.
  world_->fault({{"path", "/api/v1/app_update"}, {"status", 503}, {"count", 3}});
  ui_->click(ui_->now("updateRow"));
  EXPECT_TRUE(QTest::qWaitFor([&] { return snackText() == "检查更新中..."; }, 3000));
  EXPECT_TRUE(QTest::qWaitFor([&] { return snackText() == "无法检查更新，请检查网络后重试"; }, 15000));
  EXPECT_TRUE(QTest::qWaitFor([&] { return !ui_->now("snackText"); }, 6000));
  // A forced update: one button.
  world_->fault({{"path", "/api/v1/app_update"}, {"status", 200}, {"json", update(true)}});
  ui_->click(ui_->now("updateRow"));
  ASSERT_TRUE(need("updateTitle"));
  ui_->settle();
  EXPECT_FALSE(ui_->now("laterButton"));
  ASSERT_TRUE(ui_->now("downloadButton"));
  shot("update-dialog-forced.png");
  launcher_->openableSchemes = {"https"};
  ui_->click(ui_->now("downloadButton"));
  EXPECT_TRUE(ui_->waitGone("updateTitle"));
  ASSERT_TRUE(QTest::qWaitFor([&] { return !launcher_->launched.empty(); }, 3000));
  EXPECT_EQ(launcher_->launched.back().url, "https://www.zorvik.test/download");
  launcher_->openableSchemes.clear();
  ui_->settle();
}

TEST_F(SettingsUi, D_RoutePage) {
  ASSERT_TRUE(need("settingsPage"));
  ui_->click(ui_->now("routeSettingsRow"));
  QQuickItem* page = need("proxySettingPage");
  ASSERT_TRUE(page);
  ui_->settle();
  auto checked = [&](const char* name) {
    QQuickItem* row = ui_->now(name);
    return row && row->property("on").toBool();
  };
  EXPECT_TRUE(checked("smartRouteBox"));
  EXPECT_FALSE(checked("globalRouteBox"));
  EXPECT_FALSE(ui_->now("dnsField")) << "no DNS field while smart DNS is on";
  EXPECT_FALSE(ui_->now("socks5Field"));

  // Tapping the global box flips the mode; tapping it again returns it.
  ui_->click(ui_->now("globalRouteBox"));
  EXPECT_FALSE(checked("smartRouteBox"));
  EXPECT_TRUE(checked("globalRouteBox"));
  ui_->click(ui_->now("globalRouteBox"));
  EXPECT_TRUE(checked("smartRouteBox"));
  EXPECT_FALSE(checked("globalRouteBox"));

  ui_->click(ui_->now("customDnsBox"));
  QQuickItem* dns = need("dnsField", 3000);
  ASSERT_TRUE(dns);
  EXPECT_FALSE(checked("smartDnsBox"));
  ui_->click(dns);
  ui_->typeText("8.8.8.8");
  ui_->click(ui_->now("socks5Switch"));
  QQuickItem* socks = need("socks5Field", 3000);
  ASSERT_TRUE(socks);
  ui_->click(socks);
  ui_->typeText("127.0.0.1:99999");
  ui_->settle();
  shot("route-settings.png");

  // A bad proxy address: nothing saved, the DNS included.
  ui_->click(ui_->now("saveButton"));
  EXPECT_EQ(snackText(), "Socks5代理地址不合法，请重新输入");
  EXPECT_EQ(zv::app::RouteSetting::getInstance().toJson()["dns"], "");
  ui_->click(socks);
  QTest::keyClick(window_, Qt::Key_A, Qt::ControlModifier);
  ui_->typeText("127.0.0.1:1080");
  EXPECT_EQ(socks->property("text").toString(), "127.0.0.1:1080");
  ui_->click(ui_->now("saveButton"));
  EXPECT_TRUE(QTest::qWaitFor([&] { return snackText() == "保存成功，重连VPN生效"; }, 10000));  // after the message before it
  // What the next tunnel start carries as its "settings".
  EXPECT_EQ(zv::app::RouteSetting::getInstance().toJson().dump(),
            R"({"enableSmartRoute":true,"dns":"8.8.8.8","disableTUN":false,"socks5Proxy":"127.0.0.1:1080"})");
  EXPECT_EQ(setup_->prefs->getString("route.socks5_proxy"), "127.0.0.1:1080");
  EXPECT_TRUE(ui_->now("proxySettingPage")) << "the page stays open";

  // An address other machines can reach asks first: cancelled, nothing changes;
  // confirmed, it is saved.
  ui_->click(socks);
  QTest::keyClick(window_, Qt::Key_A, Qt::ControlModifier);
  ui_->typeText("0.0.0.0:1080");
  ui_->click(ui_->now("saveButton"));
  ASSERT_TRUE(need("exposureWarning", 3000));
  ui_->settle();
  shot("route-settings-open-proxy.png");
  EXPECT_TRUE(ui_->now("exposureWarning")->property("text").toString().contains("0.0.0.0:1080"));
  ui_->click(ui_->now("exposureCancel"));
  EXPECT_TRUE(QTest::qWaitFor([&] { return !ui_->now("exposureWarning"); }, 3000)) << "the dialog closed";
  ui_->settle();
  EXPECT_EQ(setup_->prefs->getString("route.socks5_proxy"), "127.0.0.1:1080");
  ui_->click(ui_->now("saveButton"));
  ASSERT_TRUE(need("exposureConfirm", 3000));
  ui_->settle();
  ui_->click(ui_->now("exposureConfirm"));
  EXPECT_TRUE(QTest::qWaitFor([&] { return setup_->prefs->getString("route.socks5_proxy") == "0.0.0.0:1080"; }, 3000));
  EXPECT_TRUE(QTest::qWaitFor([&] { return !ui_->now("exposureWarning"); }, 3000)) << "the dialog closed";
  ui_->settle();
  ui_->click(socks);
  QTest::keyClick(window_, Qt::Key_A, Qt::ControlModifier);
  ui_->typeText("127.0.0.1:1080");
  ui_->click(ui_->now("saveButton"));
  EXPECT_TRUE(QTest::qWaitFor([&] { return setup_->prefs->getString("route.socks5_proxy") == "127.0.0.1:1080"; }, 3000));
  back();
  ASSERT_TRUE(ui_->now("settingsPage"));

  // Opened again: the saved values, the switch on and the field filled.
  ui_->click(ui_->now("routeSettingsRow"));
  ASSERT_TRUE(need("proxySettingPage"));
  ui_->settle();
  EXPECT_TRUE(checked("socks5Switch"));
  QQuickItem* socksAgain = need("socks5Field", 3000);
  QQuickItem* dnsAgain = need("dnsField", 3000);
  ASSERT_TRUE(socksAgain && dnsAgain);
  EXPECT_EQ(socksAgain->property("text").toString(), "127.0.0.1:1080");
  EXPECT_EQ(dnsAgain->property("text").toString(), "8.8.8.8");
  back();
}

// The block switch and the LAN row: off by default, the LAN row usable only
// with the switch on; saved, they reach the preferences and the next start
// request; the page opened again shows them.
TEST_F(SettingsUi, D_RoutePageProtectionRows) {
  ASSERT_TRUE(need("settingsPage"));
  ui_->click(ui_->now("routeSettingsRow"));
  ASSERT_TRUE(need("proxySettingPage"));
  ui_->settle();
  // The rows sit below the fold: the page is scrolled to them, as a user would.
  auto reveal = [&](QQuickItem* item) {
    QQuickItem* f = item;
    while (f && !f->inherits("QQuickFlickable")) f = f->parentItem();
    ASSERT_TRUE(f);
    QQuickItem* content = f->property("contentItem").value<QQuickItem*>();
    ASSERT_TRUE(content);
    const qreal y = item->mapToItem(content, QPointF(0, 0)).y();
    const qreal most = qMax<qreal>(0, f->property("contentHeight").toReal() - f->height());
    f->setProperty("contentY", qBound<qreal>(0, y - 40, most));
    ui_->settle();
  };
  QQuickItem* block = need("blockSwitch");
  QQuickItem* lan = need("allowLanSwitch");
  ASSERT_TRUE(block && lan);
  reveal(lan);
  EXPECT_FALSE(block->property("on").toBool());
  EXPECT_TRUE(lan->property("on").toBool());
  EXPECT_FALSE(lan->isEnabled()) << "the LAN row means nothing with the switch off";
  ui_->click(lan);  // a disabled row ignores the tap
  EXPECT_TRUE(lan->property("on").toBool());

  ui_->click(block);
  EXPECT_TRUE(block->property("on").toBool());
  EXPECT_TRUE(lan->isEnabled());
  ui_->click(lan);
  EXPECT_FALSE(lan->property("on").toBool());
  ui_->settle();
  shot("route-settings-protection.png");
  // Nothing is kept before the save.
  EXPECT_FALSE(zv::app::RouteSetting::getInstance().blockSwitch);
  ui_->click(ui_->now("saveButton"));
  EXPECT_TRUE(QTest::qWaitFor([&] { return setup_->prefs->getBool("route.block_switch") == true; }, 5000));
  EXPECT_EQ(setup_->prefs->getBool("route.allow_lan"), false);
  EXPECT_TRUE(zv::app::RouteSetting::getInstance().blockSwitch);
  EXPECT_FALSE(zv::app::RouteSetting::getInstance().allowLan);
  // The next start request carries both beside "settings".
  zv::model::Server only;
  only.meta.push_back({});
  only.meta.back().address = "203.0.113.7:443";
  only.meta.back().delay = 10;
  auto body = zv::app::buildStartRequest("t", only, only);
  ASSERT_TRUE(body);
  EXPECT_EQ((*body)["blockSwitch"], true);
  EXPECT_EQ((*body)["allowLan"], false);
  EXPECT_FALSE((*body)["settings"].contains("blockSwitch"));
  back();

  ui_->click(ui_->now("routeSettingsRow"));
  ASSERT_TRUE(need("proxySettingPage"));
  ui_->settle();
  EXPECT_TRUE(need("blockSwitch")->property("on").toBool());
  EXPECT_FALSE(need("allowLanSwitch")->property("on").toBool());
  // Back to the defaults for the tests after this one.
  reveal(need("allowLanSwitch"));
  ui_->click(need("allowLanSwitch"));
  ui_->click(need("blockSwitch"));
  ui_->click(ui_->now("saveButton"));
  EXPECT_TRUE(QTest::qWaitFor([&] { return setup_->prefs->getBool("route.block_switch") == false; }, 5000));
  EXPECT_EQ(setup_->prefs->getBool("route.allow_lan"), true);
  back();
}

TEST_F(SettingsUi, E_AdFilterPage) {
  ASSERT_TRUE(need("settingsPage"));
  ui_->click(ui_->now("adFilterRow"));
  ASSERT_TRUE(need("adFilterPage"));
  ui_->settle();
  QQuickItem* sw = ui_->now("adFilterSwitch");
  ASSERT_TRUE(sw);
  EXPECT_FALSE(sw->property("on").toBool());
  ui_->click(sw);
  EXPECT_TRUE(sw->property("on").toBool());
  EXPECT_EQ(snackText(), "广告过滤器已开启，重启VPN生效");
  EXPECT_EQ(setup_->prefs->getBool("route.ad_filter_enable"), true);
  shot("ad-filter.png");
  ui_->click(sw);
  EXPECT_TRUE(QTest::qWaitFor([&] { return snackText() == "广告过滤器已关闭，重启VPN生效"; }, 10000));  // after the message before it
  EXPECT_EQ(setup_->prefs->getBool("route.ad_filter_enable"), false);
  back();
}

TEST_F(SettingsUi, F_QuestionsAndTheAccountTextAfterAPageCloses) {
  ASSERT_TRUE(need("settingsPage"));
  ui_->click(ui_->now("questionRow"));
  ASSERT_TRUE(need("questionPage"));
  ui_->settle();
  QStringList questions;
  for (int i = 0; i < 5; ++i) {
    QQuickItem* q = ui_->now("question" + QString::number(i));
    ASSERT_TRUE(q);
    questions << q->property("question").toString();
    EXPECT_FALSE(ui_->now("answer" + QString::number(i))) << "rows start collapsed";
  }
  EXPECT_EQ(questions, (QStringList{"服务器暂时无法连接？", "我的账户可以共享使用吗？",
                                    "我的用户什么时候会被禁用？", "VPN支持流媒体吗？",
                                    "我充值的VIP账户丢失了怎么找回"}));
  ui_->click(ui_->now("questionTitle0"));
  ui_->click(ui_->now("questionTitle4"));
  ASSERT_TRUE(ui_->now("answer0"));
  ASSERT_TRUE(ui_->now("answer4"));
  EXPECT_FALSE(ui_->now("answer1")) << "rows open independently";
  EXPECT_EQ(ui_->now("answer4")->property("text").toString(),
            "前往登录 - 账户找回页面，输入您的支付订单号找回。");
  ui_->settle();
  shot("questions.png");

  // While a page is over the main window the e-mail changes; closing the
  // page shows the new one at once.
  auto user = std::make_shared<zv::model::User>(*zv::app::Global::user);
  user->meta.email = "changed@zorvik.test";
  zv::app::Global::user = user;
  back();
  EXPECT_EQ(ui_->now("accountText")->property("text").toString(), "changed@zorvik.test");
}

TEST_F(SettingsUi, G_ExplorerListCacheAndFailure) {
  world_->reset();
  tab(1);
  ASSERT_TRUE(need("explorerPage"));
  QQuickItem* list = need("explorerList");
  ASSERT_TRUE(list);
  EXPECT_EQ(list->property("count").toInt(), 4) << "wrong-case and unknown kinds dropped";
  QStringList titles;
  for (int i = 0; i < 4; ++i) {
    QQuickItem* row = ui_->now("explorerRow" + QString::number(i));
    ASSERT_TRUE(row);
    titles << row->property("entryTitle").toString();
  }
  EXPECT_EQ(titles.mid(0, 3), (QStringList{"新手指南", "Telegram 频道", "KelvraVPN 官网"}));
  // Pictures come from the backend and show.
  for (int i = 0; i < 4; ++i) {
    QQuickItem* picture = ui_->now("explorerPicture" + QString::number(i));
    ASSERT_TRUE(picture);
    EXPECT_TRUE(QTest::qWaitFor([&] { return picture->property("status").toInt() == 1; }, 10000))
        << "picture " << i << " not ready";
  }
  // A long title is one line, a long description at most two.
  QQuickItem* title = ui_->now("explorerTitle3");
  QQuickItem* description = ui_->now("explorerDescription3");
  EXPECT_EQ(title->property("lineCount").toInt(), 1);
  EXPECT_TRUE(title->property("truncated").toBool());
  EXPECT_LE(description->property("lineCount").toInt(), 2);
  EXPECT_TRUE(description->property("truncated").toBool());
  ui_->settle();
  shot("explorer.png");

  // The shell refreshed the catalogue at start; this visit and the next make
  // no request, pictures included.
  const int catalogue = world_->count("/api/v1/explorer");
  int pictures = 0;
  for (const auto& r : world_->requests())
    pictures += r.value("path", "").rfind("/static/explorer/", 0) == 0;
  tab(2);
  tab(1);
  ASSERT_TRUE(need("explorerList"));
  ui_->settle();
  EXPECT_EQ(world_->count("/api/v1/explorer"), catalogue);
  int picturesAfter = 0;
  for (const auto& r : world_->requests())
    picturesAfter += r.value("path", "").rfind("/static/explorer/", 0) == 0;
  EXPECT_EQ(picturesAfter, pictures) << "pictures come from the cache";

  // An empty catalogue: the failure view; a tap on it loads again.
  zv::app::ExplorerInfoUpdater::explorerInfos.clear();
  world_->fault({{"path", "/api/v1/explorer"},
                 {"status", 200},
                 {"json", {{"code", 0}, {"data", Json::array()}}},
                 {"count", 1}});
  tab(2);
  tab(1);
  QQuickItem* failure = need("explorerFailure");
  ASSERT_TRUE(failure);
  EXPECT_FALSE(ui_->now("explorerList"));
  EXPECT_FALSE(ui_->now("explorerProgress"));
  ui_->settle();
  shot("explorer-failed.png");
  world_->fault({{"path", "/api/v1/explorer"}, {"status", 0}, {"delay_ms", 1200}, {"count", 1}});
  ui_->click(failure);
  EXPECT_TRUE(need("explorerProgress", 2000)) << "the reload shows its progress bar";
  ASSERT_TRUE(need("explorerList"));
  EXPECT_FALSE(ui_->now("explorerFailure"));
  EXPECT_EQ(ui_->now("explorerList")->property("count").toInt(), 4);
}

TEST_F(SettingsUi, H_InAppWebPage) {
  if (qEnvironmentVariableIsSet("ZV_NO_WEBENGINE_TEST")) GTEST_SKIP() << "the browser engine is not instrumented";
  ASSERT_TRUE(need("explorerList"));
  ui_->settle();
  // An outer link goes to the launcher, in its in-app browser mode.
  const size_t before = launcher_->launched.size();
  ui_->click(ui_->now("explorerRow2"));
  ASSERT_EQ(launcher_->launched.size(), before + 1);
  EXPECT_EQ(launcher_->launched.back().url, "https://www.zorvik.test");
  EXPECT_EQ(launcher_->launched.back().mode, zv::app::UrlLauncher::Mode::inAppBrowserView);

  ui_->click(ui_->now("explorerRow0"));
  QQuickItem* page = need("webViewPage");
  ASSERT_TRUE(page);
  // Something shows at once while the browser and the page load.
  EXPECT_TRUE(ui_->waitFor("webLoading", 2000)) << "no sign of loading";
  EXPECT_EQ(need("webTitleBar")->property("title").toString(), "新手指南");
  QQuickItem* view = need("webView", 30000);
  ASSERT_TRUE(view) << "no embedded browser";
  ASSERT_TRUE(QTest::qWaitFor([&] { return view->property("loadProgress").toInt() == 100; }, 60000))
      << "the page did not load";
  EXPECT_EQ(view->property("title").toString(), "新手指南") << "the document served on loopback";
  EXPECT_TRUE(view->property("url").toString().endsWith("/web/guide.html"));
  // The page's blue header is on screen (the browser really drew it).
  int blue = 0;
  QImage picture;
  for (int attempt = 0; attempt < 40 && blue < 2000; ++attempt) {
    QTest::qWait(250);
    picture = window_->grabWindow();
    blue = 0;
    QRectF r = view->mapRectToScene(QRectF(0, 0, view->width(), view->height()));
    for (int y = int(r.top()); y < int(r.top()) + 80 && y < picture.height(); ++y)
      for (int x = int(r.left()); x < int(r.right()); ++x) {
        QRgb p = picture.pixel(x, y);
        blue += qBlue(p) > 200 && qRed(p) < 60 && qGreen(p) > 110 && qGreen(p) < 160;
      }
  }
  EXPECT_GT(blue, 2000) << "the web page's header was not drawn";
  shot("web-page.png");
  EXPECT_GE(world_->count("/web/guide.html"), 1);
  back();
  EXPECT_TRUE(ui_->waitGone("webViewPage"));
}

// The support page's own picture chooser (no picker set for tests): it
// opens inside the window, walks folders and takes two pictures in one pick,
// then one more from a folder, no more than the page's three.
TEST_F(SettingsUi, L_PictureChooserTakesSeveralAtOnce) {
  QTemporaryDir dir;
  QDir(dir.path()).mkpath("pics/more");
  auto png = [&](const QString& name, QColor color) {
    QImage img(120, 90, QImage::Format_RGB32);
    img.fill(color);
    ASSERT_TRUE(img.save(dir.path() + "/" + name));
  };
  png("pics/p1.png", QColor("#3F51B5"));
  png("pics/p2.png", QColor("#E91E63"));
  png("pics/p3.png", QColor("#009688"));
  png("pics/more/p4.png", QColor("#FF9800"));
  {
    QFile notes(dir.path() + "/pics/notes.txt");
    ASSERT_TRUE(notes.open(QIODevice::WriteOnly));
  }
  tab(2);
  // The row may lie below the list's fold: open it the way the row does.
  ASSERT_TRUE(zv::ui::NavigationService::instance()->push("SupportPage", {}));
  QQuickItem* page = need("supportPage");
  ASSERT_TRUE(page);
  ui_->settle();
  QObject* ctl = page->property("controller").value<QObject*>();
  ASSERT_TRUE(ctl);
  ctl->setProperty("pickerFolder", QUrl::fromLocalFile(dir.path() + "/pics"));
  auto textOf = [&](const QString& name) {
    QQuickItem* i = ui_->now(name);
    return i ? i->property("text").toString() : QString("<none>");
  };

  ui_->click(need("addImageTile"));
  QQuickItem* picker = need("picturePicker");
  ASSERT_TRUE(picker) << "the chooser did not open";
  ASSERT_TRUE(need("pickEntry_p3.png"));
  ui_->settle();
  EXPECT_TRUE(ui_->now("pickEntry_more")) << "folders are listed";
  EXPECT_FALSE(ui_->now("pickEntry_notes.txt")) << "only pictures are listed";
  const QRectF box = picker->mapRectToScene(QRectF(0, 0, picker->width(), picker->height()));
  EXPECT_TRUE(QRectF(0, 0, window_->width(), window_->height()).contains(box))
      << box.x() << "," << box.y() << " " << box.width() << "x" << box.height();
  ui_->click(ui_->now("pickEntry_p1.png"));
  ui_->click(ui_->now("pickEntry_p3.png"));
  EXPECT_EQ(textOf("pickerCount"), "已选 2/3");
  shot("support-chooser.png");
  ui_->click(ui_->now("pickerAdd"));
  ASSERT_TRUE(QTest::qWaitFor([&] { return textOf("imageCounter") == "2/3"; }, 5000))
      << textOf("imageCounter").toStdString();
  EXPECT_TRUE(ui_->waitGone("picturePicker"));
  EXPECT_EQ(ctl->property("images").toStringList(),
            (QStringList{dir.path() + "/pics/p1.png", dir.path() + "/pics/p3.png"}));

  // One place left: into the folder, one more; a second is not taken.
  ui_->click(need("addImageTile"));
  ASSERT_TRUE(need("pickEntry_more"));
  ui_->settle();
  ui_->click(ui_->now("pickEntry_more"));
  ASSERT_TRUE(need("pickEntry_p4.png"));
  ui_->settle();
  ui_->click(ui_->now("pickEntry_p4.png"));
  EXPECT_EQ(textOf("pickerCount"), "已选 1/1");
  ui_->click(ui_->now("pickerUp"));
  ASSERT_TRUE(need("pickEntry_p2.png"));
  ui_->settle();
  ui_->click(ui_->now("pickEntry_p2.png"));
  EXPECT_EQ(textOf("pickerCount"), "已选 1/1");
  ui_->click(ui_->now("pickerAdd"));
  ASSERT_TRUE(QTest::qWaitFor([&] { return textOf("imageCounter") == "3/3"; }, 5000));
  EXPECT_EQ(ctl->property("images").toStringList().last(), dir.path() + "/pics/more/p4.png");
  ui_->settle();
  shot("support-three-pictures.png");
  back();
  EXPECT_TRUE(ui_->waitGone("supportPage"));
}

// Escape and Alt+Left leave a page as its back arrow does.
TEST_F(SettingsUi, K_KeysGoBack) {
  tab(2);
  ASSERT_TRUE(need("settingsPage"));
  window_->requestActivate();
  ASSERT_TRUE(QTest::qWaitForWindowActive(window_));
  for (auto key : {std::pair{Qt::Key_Escape, Qt::NoModifier}, std::pair{Qt::Key_Left, Qt::AltModifier}}) {
    ui_->click(need("questionRow"));
    ASSERT_TRUE(need("questionPage"));
    ui_->settle();
    QTest::keyClick(window_, key.first, key.second);
    EXPECT_TRUE(ui_->waitGone("questionPage")) << key.first;
    ui_->settle();
  }
  // Nothing to leave on the main window itself.
  QTest::keyClick(window_, Qt::Key_Escape);
  ui_->settle();
  EXPECT_TRUE(ui_->now("settingsPage"));
}

// Every control of every page, sheet and dialog carries a name a screen
// reader can say (and a window test can find it by), and Tab reaches every
// control of every page.
TEST_F(SettingsUi, N_EveryControlHasANameAndATabStop) {
  QStringList unnamed, missed;
  window_->requestActivate();
  ASSERT_TRUE(QTest::qWaitForWindowActive(window_));
  // With a sheet or dialog open only its own controls take the focus, so
  // Tab is walked on pages alone.
  auto collect = [&](const QString& where, bool tab = false) {
    for (const QString& line : zv::test::unnamedControls(window_)) unnamed << where + ": " + line;
    if (!tab) return;
    const int presses = 2 * int(zv::test::windowControls(window_).size()) + 4;
    for (const QString& line : zv::test::controlsTabMisses(window_, presses)) {
      missed << where + ": " + line;
    }
  };
  auto escape = [&] {
    QTest::keyClick(window_, Qt::Key_Escape);
    ui_->settle();
  };
  ASSERT_TRUE(QTest::qWaitFor([&] { return !ui_->now("updateTitle"); }, 1)) << "a dialog is left open";
  tab(0);
  ASSERT_TRUE(need("HomeTab"));
  collect("home", true);
  ui_->click(need("locationButton"));
  ASSERT_TRUE(need("closeSheetButton"));
  ui_->settle();
  collect("server chooser");
  escape();
  tab(1);
  collect("explorer", true);
  tab(2);
  ASSERT_TRUE(need("settingsPage"));
  collect("settings", true);

  struct Page {
    const char* file;
    const char* name;
    QVariantMap props;
  };
  const Page pages[] = {
      {"account/LoginPage.qml", "loginPage", {}},
      {"account/RegisterPage.qml", "registerPage", {}},
      {"account/AccountPage.qml", "accountPage", {}},
      {"account/ChangeEmailPage.qml", "changeEmailPage", {{"email", "demo@zorvik.test"}}},
      {"account/ChangePasswordPage.qml", "changePasswordPage", {{"email", "demo@zorvik.test"}}},
      {"account/LinkEmail.qml", "linkEmailPage", {}},
      {"settings/ProxySettingPage.qml", "proxySettingPage", {}},
      {"settings/AdFilterPage.qml", "adFilterPage", {}},
      {"settings/QuestionPage.qml", "questionPage", {}},
      {"support/SupportPage.qml", "supportPage", {}},
      {"settings/debug/LogListLogPage.qml", "logListLogPage", {}},
      {"settings/debug/LogViewerPage.qml", "logViewerPage", {{"name", "crash.log"}}},
  };
  for (const Page& page : pages) {
    emit zv::ui::NavigationService::instance()->pushRequested(
        QUrl(QStringLiteral("qrc:/Zorvik/qml/") + page.file), page.props);
    if (!need(page.name)) continue;
    ui_->settle();
    collect(page.name, true);
    // What opens over the page.
    const QString name = page.name;
    if (name == "loginPage") {
      // (Each sheet's own field, beside the login page's ones below it.)
      for (auto [button, field] : {std::pair{"forgetPasswordButton", "passwordField"},
                                   std::pair{"findAccountButton", "orderField"}}) {
        ui_->click(need(button));
        if (!need(field)) continue;
        ui_->settle();
        collect(QStringLiteral("loginPage > ") + button);
        escape();
        // The sheet takes Escape itself: the page and what was typed stay.
        EXPECT_TRUE(ui_->waitGone(field == QString("orderField") ? "orderField" : "codeField"));
        EXPECT_TRUE(ui_->now("loginPage")) << "Escape on a sheet left the page below";
      }
    } else if (name == "accountPage") {
      // The dialog asks only while a tunnel is up (else the button signs out).
      zv::test::FakeTunnel tunnel;
      ASSERT_TRUE(tunnel.start());
      tunnel.status = 2;
      zv::ui::TunnelControl::setCurrent(std::make_shared<zv::ui::LocalTunnelControl>(
          "127.0.0.1", tunnel.statusPort(), "http://127.0.0.1:" + QString::number(tunnel.servicePort())));
      ASSERT_TRUE(need("accountList"));
      ui_->click(need("logoutButton"));
      if (need("confirmLogoutButton")) {
        ui_->settle();
        collect("logout dialog");
        escape();
        EXPECT_TRUE(ui_->waitGone("confirmLogoutButton")) << "Escape did not close the dialog";
      }
      zv::ui::TunnelControl::setCurrent(nullptr);
      EXPECT_EQ(tunnel.stops, 0);
      ASSERT_TRUE(zv::net::API::isSigned()) << "the walk signed the account out";
    } else if (name == "supportPage") {
      ui_->click(need("addImageTile"));
      if (need("pickerGrid")) {
        ui_->settle();
        collect("picture chooser");
        escape();
      }
    }
    QMetaObject::invokeMethod(window_, "goBack");
    EXPECT_TRUE(ui_->waitGone(page.name)) << page.name << " did not close";
    ui_->settle();
  }
  EXPECT_TRUE(unnamed.isEmpty()) << unnamed.join("\n").toStdString();
  EXPECT_TRUE(missed.isEmpty()) << "not reached by Tab:\n" << missed.join("\n").toStdString();
}

// Messages wait their turn: each stays for its own time unless tapped away.
TEST_F(SettingsUi, J_MessagesWaitTheirTurn) {
  ASSERT_TRUE(QTest::qWaitFor([&] { return !ui_->now("snackText"); }, 8000));
  auto* shell = zv::ui::Shell::instance();
  QElapsedTimer clock;
  clock.start();
  shell->showSnack("第一条", 1200);
  shell->showSnack("第二条", 1000);
  shell->showSnack("第二条", 1000);  // the same words again: not repeated
  EXPECT_EQ(snackText(), "第一条");
  QTest::qWait(700);
  EXPECT_EQ(snackText(), "第一条") << "the second must wait";
  shot("snack-first.png");
  ASSERT_TRUE(QTest::qWaitFor([&] { return snackText() == "第二条"; }, 5000));
  // Qt's coarse timers may fire up to 5% early (1200 ms: from 1140 ms on).
  EXPECT_GE(clock.elapsed(), 1100);
  const qint64 secondShown = clock.elapsed();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !ui_->now("snackText"); }, 5000));
  // Measured from its own appearance, so an early first timer cannot eat into it.
  EXPECT_GE(clock.elapsed() - secondShown, 900) << "the second stayed its own time";

  // A tap takes the current one away at once.
  shell->showSnack("长消息", 60000);
  shell->showSnack("下一条", 1000);
  ui_->settle();
  clock.restart();
  ui_->click(ui_->now("snackBar"));
  ASSERT_TRUE(QTest::qWaitFor([&] { return snackText() == "下一条"; }, 3000));
  EXPECT_LT(clock.elapsed(), 3000);
  ASSERT_TRUE(QTest::qWaitFor([&] { return !ui_->now("snackText"); }, 5000));
}

// Addresses of 16, 62 and 254 characters on the four screens that show one,
// at the window's default size: every control and text stays inside the
// window and no text runs over its neighbours.
TEST_F(SettingsUi, I_LongAddressesStayInsideTheWindow) {
  const QString longest = QString(64, 'x') + "@" + QString(60, 'd') + "." + QString(60, 'e') + "." +
                          QString(60, 'f') + ".com.cn";
  ASSERT_EQ(longest.size(), 254);
  struct Case {
    const char* tag;
    QString email;
  } cases[] = {{"16", "demo16@zorvik.cn"},
               {"62", "zhangsan.lisi.wangwu.department@subsidiary-company-name.com.cn"},
               {"254", longest}};
  const auto original = zv::app::Global::user;
  ASSERT_TRUE(original);
  auto inside = [&](const QString& where) {
    ui_->settle();
    const QStringList faults = zv::test::itemsOutside(window_);
    EXPECT_TRUE(faults.isEmpty()) << where.toStdString() << ":\n" << faults.join("\n").toStdString();
    shot("long-email-" + where + ".png");
  };
  for (const auto& c : cases) {
    ASSERT_EQ(c.email.size(), QString(c.tag).toInt());
    auto user = std::make_shared<zv::model::User>(*original);
    user->meta.email = c.email.toStdString();
    zv::app::Global::user = user;
    tab(0);
    tab(2);
    ASSERT_TRUE(need("settingsPage"));
    EXPECT_EQ(ui_->now("accountText")->property("text").toString(), c.email);
    inside(QString("settings-") + c.tag);

    ui_->click(need("accountButton"));
    QQuickItem* page = need("accountPage");
    ASSERT_TRUE(page);
    auto* ctl = page->findChild<QObject*>("accountController");
    ASSERT_TRUE(ctl);
    ASSERT_TRUE(QTest::qWaitFor([&] { return ctl->property("progress").toDouble() >= 1; }, 15000));
    // The backend's own record (which the page fetched) is the short one:
    // the page shows this user instead.
    zv::app::Global::user = user;
    QMetaObject::invokeMethod(ctl, "refreshFromGlobal");
    ASSERT_EQ(ctl->property("email").toString(), c.email);
    inside(QString("account-") + c.tag);

    ui_->click(need("changeEmailButton"));
    ASSERT_TRUE(need("changeEmailPage"));
    inside(QString("change-email-") + c.tag);
    back();
    ui_->click(need("changePasswordButton"));
    ASSERT_TRUE(need("changePasswordPage"));
    inside(QString("change-password-") + c.tag);
    back();
    back();
  }
  zv::app::Global::user = original;
  tab(0);
  tab(2);
}

// Pages closed while their requests are under way, and then the backend
// restarting under them (their connections reset): nothing the closed pages
// left behind may run into freed objects (the sanitizer build of this test
// catches a call through one), and the app reaches the new backend
// afterwards. Last: the restarted backend has forgotten the session.
TEST_F(SettingsUi, Z_PagesClosedWhileTheBackendRestarts) {
  tab(2);
  ASSERT_TRUE(need("settingsPage"));
  // The ticket's answer comes late: the page is gone by then.
  world_->reset();
  world_->fault({{"path", "/api/v1/user/support"}, {"status", 0}, {"delay_ms", 2500}, {"count", 1}});
  ui_->click(need("supportRow"));
  QQuickItem* page = need("supportPage");
  ASSERT_TRUE(page);
  ui_->settle();
  QObject* ctl = page->property("controller").value<QObject*>();
  ASSERT_TRUE(ctl);
  ctl->setProperty("content", "连接总是断开");
  // (The button lies below the fold of the default window.)
  ASSERT_TRUE(QMetaObject::invokeMethod(ctl, "_submitTicket"));
  ASSERT_TRUE(QTest::qWaitFor([&] { return world_->count("/api/v1/user/support") == 1; }, 10000))
      << "the ticket was not sent";
  back();
  EXPECT_FALSE(ui_->now("supportPage"));
  if (!qEnvironmentVariableIsSet("ZV_NO_WEBENGINE_TEST")) {
    // The in-app web page, closed while it loads.
    tab(1);
    ui_->click(need("explorerRow0"));
    ASSERT_TRUE(need("webViewPage"));
    ui_->settle();
    ui_->click(need("backButton"));
    ASSERT_TRUE(ui_->waitGone("webViewPage"));
    ui_->settle();
    tab(2);
  }
  // The explorer's catalogue is asked for again and answered late, then
  // its tab left, while the backend goes away and comes back on its port.
  world_->fault({{"path", "/api/v1/explorer"}, {"status", 0}, {"delay_ms", 2000}, {"count", 1}});
  tab(1);
  tab(2);
  const int port = world_->backend.port();
  world_->backend.stop();
  QTest::qWait(300);
  ASSERT_TRUE(world_->startBackend(port)) << "the backend did not come back on " << port;
  // The window comes back to the front: endpoint selection and the
  // refreshes run against the new backend.
  emit qGuiApp->applicationStateChanged(Qt::ApplicationInactive);
  emit qGuiApp->applicationStateChanged(Qt::ApplicationActive);
  QTest::qWait(3000);
  tab(0);
  tab(2);
  ASSERT_TRUE(need("settingsPage"));
  ui_->click(need("updateRow"));
  EXPECT_TRUE(QTest::qWaitFor([&] { return world_->count("/api/v1/app_update") >= 1; }, 15000))
      << "the app did not reach the restarted backend";
}

}  // namespace

int main(int argc, char** argv) {
  // Pictures are cached on disk: a private folder per run.
  QTemporaryDir cache;
  qputenv("XDG_CACHE_HOME", cache.path().toUtf8());
  zv::ui::prepareApplication();
  QGuiApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
