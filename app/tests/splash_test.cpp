// The start-up screen's ends under Xvfb, in the real window against the
// fakes: no backend answering (the network dialog, "重试" once it is back),
// endpoints and a resolver that fail or never answer (the network dialog,
// not a splash screen for ever), a stored session the backend rejects (the
// introduction, then a new sign-in), the dialog's "重新登录" button, and a
// sign-in that finishes while another page covers the introduction.
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQmlExtensionPlugin>
#include <memory>

#include "core/global.h"
#include "core/prefs.h"
#include "fake_world.h"
#include "net/api.h"
#include "net/httpdns.h"
#include "ui/app_setup.h"
#include "ui/shell.h"
#include "vpn/vpn_controller_desktop.h"
#include "window_driver.h"

Q_IMPORT_QML_PLUGIN(ZorvikPlugin)

namespace {

using zv::test::FakeWorld;

class SplashTest : public ::testing::Test {
 protected:
  // Starts the app's window as main() does, with the given settings.
  void launch(const QString& settingsFile) {
    // Each case is a fresh start of the app.
    zv::app::Global::user.reset();
    zv::app::Global::servers.reset();
    zv::net::API::session.reset();
    zv::net::HTTPDNS::clearCacheForTests();
    setup_ = std::make_unique<zv::ui::AppSetup>(zv::ui::setupApp(settingsFile));
    ASSERT_TRUE(setup_->error.isEmpty()) << setup_->error.toStdString();
    engine_ = std::make_unique<QQmlApplicationEngine>();
    ASSERT_TRUE(zv::ui::loadMainWindow(*engine_));
    window_ = qobject_cast<QQuickWindow*>(engine_->rootObjects().first());
    ASSERT_TRUE(window_);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window_));
    ui_ = std::make_unique<zv::test::WindowDriver>(window_);
  }
  void TearDown() override { close(); }
  // Ends the app's window, as quitting would.
  void close() {
    ui_.reset();
    engine_.reset();
    QTest::qWait(100);  // deferred deletions of the window's items
    setup_.reset();
  }
  // Stores a session cookie where the app looks for it at start.
  static void storeCookie(const QString& prefsFile, const QString& cookie) {
    zv::app::Prefs prefs(prefsFile);
    prefs.setString("cookie", cookie);
    prefs.sync();
  }
  QImage shot(const QString& name) {
    QString path = zv::test::screenshotDir() + "/" + name;
    EXPECT_TRUE(window_->grabWindow().save(path));
    zv::test::expectPicture(path, window_->size() * window_->devicePixelRatio());
    return QImage(path);
  }
  QString text(const QString& name) {
    QQuickItem* item = ui_->now(name);
    return item ? item->property("text").toString() : QString();
  }

  std::unique_ptr<zv::ui::AppSetup> setup_;
  std::unique_ptr<QQmlApplicationEngine> engine_;
  QQuickWindow* window_ = nullptr;
  std::unique_ptr<zv::test::WindowDriver> ui_;
};

TEST_F(SplashTest, NoBackendShowsNetworkDialogAndRetryRunsDiscoveryAgain) {
  FakeWorld world;
  ASSERT_TRUE(world.start(/*withBackend=*/false));
  const int port = zv::test::freePort();  // nothing listens there yet
  launch(world.writeSettings(port));

  ASSERT_TRUE(ui_->waitFor("errorMessage")) << "no dialog after discovery failed";
  EXPECT_EQ(text("errorMessage"), "网络连接故障，请检查网络连接。");
  EXPECT_TRUE(ui_->now("retryButton"));
  EXPECT_EQ(text("retryButton"), "重试");
  EXPECT_FALSE(ui_->now("reloginButton")) << "no relogin without a session";
  EXPECT_TRUE(ui_->now("splashScreen")) << "the splash stays below the dialog";
  ui_->settle();
  QImage picture = shot("network-error.png");
  {
    // The whole red badge of the animation shows, centred, not a corner
    // of it: its red bounds are square and centred on the animation.
    QQuickItem* anim = ui_->now("errorAnimation");
    ASSERT_TRUE(anim);
    QRectF r = anim->mapRectToScene(QRectF(0, 0, anim->width(), anim->height()));
    QRect red;
    for (int y = int(r.top()); y < int(r.bottom()); ++y) {
      for (int x = int(r.left()); x < int(r.right()); ++x) {
        QRgb p = picture.pixel(x, y);
        if (qRed(p) > 200 && qGreen(p) < 110 && qBlue(p) < 110) red |= QRect(x, y, 1, 1);
      }
    }
    ASSERT_FALSE(red.isEmpty()) << "no red badge";
    EXPECT_NEAR(red.width(), red.height(), 4);
    EXPECT_NEAR(red.center().x(), r.center().x(), 4);
    EXPECT_NEAR(red.center().y(), r.center().y(), 4);
    EXPECT_GT(red.width(), 50);
  }

  // No automatic retry: the dialog stays until the user answers it.
  QTest::qWait(1500);
  EXPECT_TRUE(ui_->now("errorMessage"));

  // The backend comes up; "重试" runs the whole selection again.
  ASSERT_TRUE(world.startBackend(port));
  ui_->click(ui_->now("retryButton"));
  ASSERT_TRUE(ui_->waitFor("onBoardingPage")) << "retry did not reach the introduction";
  EXPECT_TRUE(ui_->waitGone("errorMessage"));
  EXPECT_GE(world.count("/api/v1/hello"), 1);
}

// One endpoint answers 503, the other and the first resolver take the
// connection and never answer: start-up still ends, in the network dialog.
TEST_F(SplashTest, SilentAndFailingEndpointsEndInTheNetworkDialog) {
  FakeWorld world;
  ASSERT_TRUE(world.start());
  zv::test::FakeProcess silent;
  ASSERT_TRUE(silent.start("zorvik-backend", {"--silent"}));
  world.fault({{"path", "/api/v1/hello"}, {"status", 503}, {"count", -1}});
  launch(world.writeSettings({"http://api.zorvik.test:" + QString::number(world.backend.port()),
                              "http://api.zorvik.test:" + QString::number(silent.port())},
                             {silent.base(), world.doh.base()}));

  ASSERT_TRUE(ui_->waitFor("errorMessage", 120000)) << "start-up still waits";
  EXPECT_EQ(text("errorMessage"), "网络连接故障，请检查网络连接。");
  EXPECT_TRUE(ui_->now("splashScreen"));
  EXPECT_GE(world.count("/api/v1/hello"), 1) << "the resolver after the silent one was asked";
  ui_->settle();
  shot("network-error-silent.png");
}

TEST_F(SplashTest, RejectedSessionLeadsToIntroductionThenLoginWorks) {
  FakeWorld world;
  ASSERT_TRUE(world.start());
  QString settings = world.writeSettings();
  storeCookie(world.prefsFile(), "zv_session=0123456789abcdef0123456789abcdef; Path=/; HttpOnly");
  launch(settings);
  ASSERT_TRUE(zv::net::API::isSigned()) << "the stored session was read";

  ASSERT_TRUE(ui_->waitFor("onBoardingPage")) << "a rejected session must lead to the introduction";
  EXPECT_FALSE(ui_->now("errorMessage")) << "a rejected session is not a network fault";
  EXPECT_FALSE(ui_->now("homePage"));
  EXPECT_GE(world.count("/api/v1/user/info"), 1);
  EXPECT_FALSE(zv::app::Global::user);

  // From there the person signs in again and reaches the main window.
  ui_->settle();
  ui_->click(ui_->now("loginButton"));
  QQuickItem* page = ui_->waitFor("loginPage");
  ASSERT_TRUE(page);
  ui_->settle();
  ui_->click(ui_->now("emailField"));
  ui_->typeText("demo@zorvik.test");
  ui_->click(ui_->now("passwordField"));
  ui_->typeText("demo123456");
  QTest::keyClick(window_, Qt::Key_Return);
  ASSERT_TRUE(ui_->waitFor("homePage")) << "sign-in after the rejected session failed";
  ASSERT_TRUE(zv::app::Global::user);
  EXPECT_EQ(zv::app::Global::user->meta.email, "demo@zorvik.test");
}

// A valid stored session goes straight to the main window. The dialog with
// "重新登录" (shown when a load ends without user or list) offers both
// buttons: "重试" runs start-up again, "重新登录" replaces the screen with
// the introduction.
TEST_F(SplashTest, SignedInStartAndTheReloginDialog) {
  FakeWorld world;
  ASSERT_TRUE(world.start());
  QString settings = world.writeSettings();
  QString cookie = world.demoCookie();
  ASSERT_FALSE(cookie.isEmpty());
  storeCookie(world.prefsFile(), cookie);
  launch(settings);
  ASSERT_TRUE(ui_->waitFor("homePage"));
  EXPECT_FALSE(ui_->now("onBoardingPage"));
  ASSERT_TRUE(zv::app::Global::servers);
  EXPECT_EQ(zv::app::Global::servers->size(), 6u);
  ui_->settle();

  auto* shell = zv::ui::Shell::instance();
  emit shell->showErrorNetwork(true, QStringLiteral("拉起服务端配置失败，请重试。"));
  ASSERT_TRUE(ui_->waitFor("errorMessage"));
  EXPECT_EQ(text("errorMessage"), "拉起服务端配置失败，请重试。");
  ASSERT_TRUE(ui_->now("retryButton"));
  ASSERT_TRUE(ui_->now("reloginButton"));
  EXPECT_EQ(text("reloginButton"), "重新登录");
  ui_->settle();
  shot("relogin-dialog.png");

  world.reset();
  ui_->click(ui_->now("retryButton"));
  EXPECT_TRUE(ui_->waitGone("errorMessage"));
  (void)QTest::qWaitFor([&] { return world.count("/api/v1/user/servers") > 0; }, 10000);
  EXPECT_EQ(world.count("/api/v1/hello"), 1) << "retry runs the selection again";
  EXPECT_EQ(world.count("/api/v1/user/info"), 1);
  ASSERT_TRUE(ui_->waitFor("homePage"));
  ui_->settle();

  emit shell->showErrorNetwork(true, QStringLiteral("拉起服务端配置失败，请重试。"));
  ASSERT_TRUE(ui_->waitFor("reloginButton"));
  ui_->settle();
  ui_->click(ui_->now("reloginButton"));
  ASSERT_TRUE(ui_->waitFor("onBoardingPage"));
  EXPECT_TRUE(ui_->waitGone("homePage"));
  EXPECT_TRUE(ui_->waitGone("errorMessage"));
  QQuickItem* nav = ui_->now("navigator");
  ASSERT_TRUE(nav);
  EXPECT_EQ(nav->property("depth").toInt(), 1) << "the introduction replaces the screen";
}

// The main window replaces the introduction only while the introduction is
// shown: a page the person opened while the account was loading stays.
TEST_F(SplashTest, SignInLeavesAPageOpenedMeanwhileInPlace) {
  FakeWorld world;
  ASSERT_TRUE(world.start());
  launch(world.writeSettings());
  ASSERT_TRUE(ui_->waitFor("onBoardingPage"));
  ui_->settle();
  // The account loads slowly after the sign-in.
  world.fault({{"path", "/api/v1/user/info"}, {"status", 0}, {"delay_ms", 4000}, {"count", 1}});
  ui_->click(ui_->now("loginButton"));
  ASSERT_TRUE(ui_->waitFor("loginPage"));
  ui_->settle();
  ui_->click(ui_->now("emailField"));
  ui_->typeText("demo@zorvik.test");
  ui_->click(ui_->now("passwordField"));
  ui_->typeText("demo123456");
  QTest::keyClick(window_, Qt::Key_Return);
  ASSERT_TRUE(ui_->waitGone("loginPage", 10000));
  ASSERT_TRUE(ui_->waitFor("onBoardingPage"));
  ui_->settle();
  ui_->click(ui_->now("registerButton"));
  ASSERT_TRUE(ui_->waitFor("registerPage"));
  ASSERT_FALSE(zv::app::Global::user) << "the account loaded before the page opened";

  ASSERT_TRUE(QTest::qWaitFor([] { return zv::app::Global::user && zv::app::Global::servers; },
                              15000))
      << "the account did not load";
  ui_->settle();
  EXPECT_TRUE(ui_->now("registerPage")) << "the page the person opened was replaced";
  EXPECT_FALSE(ui_->now("homePage"));
  shot("signed-in-register-page.png");
}

// The window was closed while connected: the tunnel stays up, and the next
// start shows it, whatever becomes of the account, as the main window with
// the tunnel's state and a power button that stops it. Once it is stopped,
// the start-up's own answer follows (the introduction, the network dialog,
// or the main window itself when the account loaded).
TEST_F(SplashTest, ATunnelLeftRunningIsShownWithAWayToStopIt) {
  enum class Account { None, Valid, Rejected, NoBackend };
  struct Case {
    const char* name;
    Account account;
    const char* message;  // the snack saying why the account is missing
    const char* after;    // the page once the tunnel is stopped
  };
  const Case cases[] = {
      {"signed-out", Account::None, "VPN仍在运行；断开后请重新登录", "onBoardingPage"},
      {"rejected-session", Account::Rejected, "VPN仍在运行；账户信息加载失败，断开后请重新登录",
       "onBoardingPage"},
      {"no-backend", Account::NoBackend, "VPN仍在运行；网络连接故障，账户信息暂时无法加载",
       "errorMessage"},
      {"signed-in", Account::Valid, nullptr, "homePage"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeWorld world;
    ASSERT_TRUE(world.start(c.account != Account::NoBackend));
    zv::test::FakeProcess service;
    ASSERT_TRUE(service.start("zorvik-fake-service", {"--port", "0", "--control-port", "0"}));
    auto hook = [&](const char* method, const char* name, const QByteArray& body = {}) {
      return zv::test::httpJson(method, service.base() + "/__testbed/" + name, body);
    };
    const int controlPort = hook("GET", "control")["port"].get<int>();
    // The core the last session started is still up.
    hook("POST", "mode", R"({"run":true,"connect_ms":0})");
    ASSERT_TRUE(hook("GET", "control")["listening"].get<bool>());
    world.extraSettings = QString("[vpn]\nservice_url=%1\ncontrol_port=%2\n")
                              .arg(service.base())
                              .arg(controlPort);
    const QString settings = c.account == Account::NoBackend
                                 ? world.writeSettings(zv::test::freePort())
                                 : world.writeSettings();
    if (c.account == Account::Valid) storeCookie(world.prefsFile(), world.demoCookie());
    if (c.account == Account::Rejected || c.account == Account::NoBackend) {
      storeCookie(world.prefsFile(), "zv_session=0123456789abcdef0123456789abcdef; Path=/; HttpOnly");
    }
    QStringList snacks;
    QObject context;
    QObject::connect(zv::ui::Shell::instance(), &zv::ui::Shell::snack, &context,
                     [&](const QString& text) { snacks << text; });
    launch(settings);
    zv::app::VPNControllerDesktop::instance().setBaseUrl(service.base());

    ASSERT_TRUE(ui_->waitFor("homePage", 30000)) << "the running tunnel was not shown";
    EXPECT_FALSE(ui_->now("onBoardingPage"));
    EXPECT_FALSE(ui_->now("errorMessage"));
    EXPECT_TRUE(QTest::qWaitFor([&] { return text("stateCaption") == "已连接"; }, 10000))
        << "caption: " << text("stateCaption").toStdString();
    if (c.message) {
      EXPECT_TRUE(QTest::qWaitFor([&] { return snacks.contains(c.message); }, 5000))
          << "snacks: " << snacks.join(" | ").toStdString();
    } else {
      EXPECT_TRUE(snacks.filter("VPN仍在运行").isEmpty()) << "the account loaded: nothing is missing";
    }
    ui_->settle();
    shot(QString("tunnel-at-start-%1.png").arg(c.name));

    ui_->click(ui_->now("powerCircle"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !hook("GET", "control")["listening"].get<bool>(); },
                                10000))
        << "the power button did not stop the tunnel";
    bool stopped = false;
    for (const auto& r : hook("GET", "requests")) stopped |= r["path"] == "/stop";
    EXPECT_TRUE(stopped);
    ASSERT_TRUE(ui_->waitFor(c.after, 30000)) << "after the stop: no " << c.after;
    switch (c.account) {
      case Account::Valid:
        EXPECT_TRUE(QTest::qWaitFor([&] { return text("stateCaption") == "选择服务器"; }, 10000));
        break;
      case Account::NoBackend:
        // The network dialog over the window, its "重试" running start-up again.
        EXPECT_EQ(text("errorMessage"), "网络连接故障，请检查网络连接。");
        break;
      default:
        EXPECT_TRUE(ui_->waitGone("HomeTab", 10000)) << "the main window stayed without an account";
    }
    close();
  }
}

}  // namespace

int main(int argc, char** argv) {
  QGuiApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
