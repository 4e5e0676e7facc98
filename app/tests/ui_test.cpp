// The app's window under Xvfb: discovery against the fakes, the introduction,
// sign-in with the demo account through real key and mouse events, the main
// window's tabs, the registration checks and the slider captcha.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QHash>
#include <QQmlApplicationEngine>
#include <QQmlExtensionPlugin>
#include <QQuickItem>
#include <QQuickWindow>
#include <QRawFont>
#include <QTemporaryDir>
#include <QTest>

#include "core/global.h"
#include "core/prefs.h"
#include "fakes.h"
#include "window_driver.h"
#include "ui/app_setup.h"
#include "ui/login_controller.h"
#include "ui/shell.h"
#include "ui/slider_captcha.h"

Q_IMPORT_QML_PLUGIN(ZorvikPlugin)

namespace {

QQuickItem* findItem(QQuickItem* root, const QString& name) { return zv::test::findVisibleItem(root, name); }

class UiTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    backend_ = new zv::test::FakeProcess;
    doh_ = new zv::test::FakeProcess;
    ASSERT_TRUE(backend_->start("zorvik-backend", {"--port", "0"}));
    ASSERT_TRUE(doh_->start("zorvik-doh", {"--record", "api.zorvik.test", "1", "127.0.0.1"}));
    // The first endpoint probe answers late, so the splash screen stays up
    // long enough to be pictured.
    zv::test::httpJson("POST", backend_->base() + "/__testbed/fault",
                       R"({"path":"/api/v1/hello","status":0,"delay_ms":2500})");
    dir_ = new QTemporaryDir;
    QFile conf(dir_->path() + "/zorvikvpn.conf");
    ASSERT_TRUE(conf.open(QIODevice::WriteOnly));
    conf.write(QString("[discovery]\nfallback_endpoints=http://api.zorvik.test:%1\n"
                       "resolvers=http://127.0.0.1:%2\n[credential]\naes_key=ZvDemoKey0123456\n"
                       "md5_salt=zv-demo-s\n[app]\nprefs_file=prefs.ini\ncookie_store=prefs\n")
                   .arg(backend_->port())
                   .arg(doh_->port())
                   .toUtf8());
    conf.close();
    setup_ = new zv::ui::AppSetup(zv::ui::setupApp(dir_->path() + "/zorvikvpn.conf"));
    ASSERT_TRUE(setup_->error.isEmpty()) << setup_->error.toStdString();
    engine_ = new QQmlApplicationEngine;
    ASSERT_TRUE(zv::ui::loadMainWindow(*engine_));
    window_ = qobject_cast<QQuickWindow*>(engine_->rootObjects().first());
    ASSERT_TRUE(window_);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window_));
  }
  static void TearDownTestSuite() {
    delete engine_;
    delete setup_;
    delete dir_;
    delete backend_;
    delete doh_;
  }

  QQuickItem* waitFor(const QString& name, int ms = 15000) {
    QQuickItem* found = nullptr;
    QQuickItem* root = window_->contentItem();
    while (root->parentItem()) root = root->parentItem();  // the overlay sits beside the content
    (void)QTest::qWaitFor([&] { return (found = findItem(root, name)); }, ms);
    return found;
  }
  QQuickItem* now(const QString& name) {
    QQuickItem* root = window_->contentItem();
    while (root->parentItem()) root = root->parentItem();
    return findItem(root, name);
  }
  void click(QQuickItem* item) {
    ASSERT_TRUE(item);
    QPointF c = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
    QTest::mouseClick(window_, Qt::LeftButton, {}, c.toPoint());
  }
  void typeText(const QString& text) {
    for (QChar c : text) QTest::keyClick(window_, c.toLatin1());
  }
  void type(QQuickItem* field, const QString& text) {
    click(field);
    typeText(text);
  }
  // Saves a picture of the window as it is now and checks that the file
  // holds a real picture: the window's size, and not one flat colour.
  QString shot(const QString& name) {
    QString dir = zv::test::screenshotDir();
    QString path = dir + "/" + name;
    EXPECT_TRUE(window_->grabWindow().save(path)) << path.toStdString();
    zv::test::expectPicture(path, window_->size() * window_->devicePixelRatio());
    return path;
  }
  // Waits for the page transition to settle so positions are final.
  void settle() {
    QQuickItem* nav = now("navigator");
    (void)QTest::qWaitFor([&] { return nav && !nav->property("busy").toBool(); }, 5000);
    QTest::qWait(500);  // popups fade in and out on their own timers
  }
  static zv::model::Json requests() {
    return zv::test::httpJson("GET", backend_->base() + "/__testbed/requests");
  }

  static inline zv::test::FakeProcess* backend_ = nullptr;
  static inline zv::test::FakeProcess* doh_ = nullptr;
  static inline QTemporaryDir* dir_ = nullptr;
  static inline zv::ui::AppSetup* setup_ = nullptr;
  static inline QQmlApplicationEngine* engine_ = nullptr;
  static inline QQuickWindow* window_ = nullptr;
};

TEST_F(UiTest, A0_SplashWhileDiscoveryRuns) {
  QQuickItem* splash = waitFor("splashScreen", 2000);
  ASSERT_TRUE(splash) << "the splash screen is the first screen";
  QTest::qWait(600);  // the dots are bouncing
  ASSERT_TRUE(now("splashScreen")) << "discovery answered early";
  shot("splash.png");
}

TEST_F(UiTest, A_DiscoveryLeadsSignedOutUserToIntroduction) {
  QQuickItem* intro = waitFor("onBoardingPage");
  ASSERT_TRUE(intro) << "discovery did not finish";
  settle();
  // The Chinese texts have a font with their glyphs (not boxes).
  QFont font = QGuiApplication::font();
  QRawFont raw = QRawFont::fromFont(font, QFontDatabase::SimplifiedChinese);
  EXPECT_TRUE(raw.supportsCharacter(QChar(0x6B22))) << raw.familyName().toStdString();  // 欢
  EXPECT_TRUE(raw.supportsCharacter(QChar(0x5F55))) << raw.familyName().toStdString();  // 录
  QImage img = window_->grabWindow();
  shot("introduction.png");
  // The title line holds dark-blue glyph pixels.
  int ink = 0;
  for (int y = 60; y < 130; ++y)
    for (int x = 0; x < img.width(); ++x)
      ink += qBlue(img.pixel(x, y)) > 90 && qRed(img.pixel(x, y)) < 80;
  EXPECT_GT(ink, 200);
}

TEST_F(UiTest, A2_RegistrationNeedsThePuzzle) {
  click(waitFor("registerButton"));
  QQuickItem* page = waitFor("registerPage");
  ASSERT_TRUE(page);
  settle();
  shot("registration.png");
  zv::test::httpJson("POST", backend_->base() + "/__testbed/reset", "{}");
  QQuickItem* errorLine = findItem(page, "errorLine");
  QQuickItem* submit = findItem(page, "submitButton");
  type(findItem(page, "emailField"), "new@zorvik.test");
  type(findItem(page, "passwordField"), "12345");

  // Dismissed: refused, nothing sent.
  click(submit);
  ASSERT_TRUE(waitFor("captchaPicture", 3000));
  settle();
  shot("captcha.png");
  QTest::keyClick(window_, Qt::Key_Escape);
  (void)QTest::qWaitFor([&] { return !errorLine->property("text").toString().isEmpty(); }, 3000);
  EXPECT_EQ(errorLine->property("text").toString(), "* 验证失败");

  // Released where it started: far from the gap, refused.
  settle();
  click(submit);
  QQuickItem* knob = waitFor("captchaKnob", 3000);
  ASSERT_TRUE(knob);
  settle();
  click(knob);
  (void)QTest::qWaitFor([&] { return !now("captchaKnob"); }, 3000);
  EXPECT_FALSE(now("captchaKnob")) << "the dialog closes when the drag ends";
  EXPECT_EQ(errorLine->property("text").toString(), "* 验证失败");

  // A plain drag, as a person makes it: press on the knob, move the pointer
  // as far as the piece must go to cover the drawn gap, release. The piece
  // follows the pointer from the press on, so it is on the gap at release.
  auto solve = [&] {
    settle();
    click(submit);
    QQuickItem* k = waitFor("captchaKnob", 3000);
    QQuickItem* gap = waitFor("captchaGap", 3000);
    QQuickItem* piece = waitFor("captchaPiece", 3000);
    QQuickItem* bar = waitFor("captchaBar", 3000);
    QQuickItem* picture = waitFor("captchaPicture", 3000);
    ASSERT_TRUE(k && gap && piece && bar && picture);
    settle();
    const double scale = (bar->width() - k->width()) / (picture->width() - piece->width());
    const double dx = (gap->mapToScene(QPointF()).x() - piece->mapToScene(QPointF()).x()) * scale;
    ASSERT_GT(dx, 40) << "the gap is clear of the start";
    QPoint start = k->mapToScene(QPointF(k->width() / 2, k->height() / 2)).toPoint();
    QPoint end = start + QPoint(int(std::lround(dx)), 0);
    QTest::mousePress(window_, Qt::LeftButton, {}, start);
    for (int i = 1; i <= 20; ++i) {
      QTest::mouseMove(window_, start + QPoint(int(std::lround(dx * i / 20)), 0), 10);
    }
    QTest::mouseMove(window_, end, 10);
    EXPECT_NEAR(piece->mapToScene(QPointF()).x(), gap->mapToScene(QPointF()).x(), 1.5)
        << "the piece does not follow the pointer";
    shot("captcha-at-gap.png");
    QTest::mouseRelease(window_, Qt::LeftButton, {}, end, 10);
  };
  // Solved, but the password is too weak: refused before any request.
  solve();
  (void)QTest::qWaitFor([&] { return errorLine->property("text").toString() == "* 密码过弱"; },
                        3000);
  EXPECT_EQ(errorLine->property("text").toString(), "* 密码过弱");
  EXPECT_EQ(requests().size(), 0u);

  // A taken address: sent, and the backend's code becomes its text.
  settle();  // the dialog's closing fade still covers the page
  QQuickItem* email = findItem(page, "emailField");
  click(email);
  QTest::keyClick(window_, Qt::Key_A, Qt::ControlModifier);
  typeText("demo@zorvik.test");
  QQuickItem* password = findItem(page, "passwordField");
  click(password);
  QTest::keyClick(window_, Qt::Key_A, Qt::ControlModifier);
  typeText("secret12");
  ASSERT_EQ(password->property("text").toString(), "secret12");
  ASSERT_EQ(email->property("text").toString(), "demo@zorvik.test");
  solve();
  (void)QTest::qWaitFor([&] { return errorLine->property("text").toString() == "* 账户已经注册"; },
                        10000);
  EXPECT_EQ(errorLine->property("text").toString(), "* 账户已经注册");
  ASSERT_EQ(requests().size(), 1u);
  EXPECT_EQ(requests()[0]["path"], "/api/v1/register");

  // Back to the introduction without a session.
  settle();
  click(findItem(page, "backButton"));
  EXPECT_TRUE(waitFor("onBoardingPage"));
  settle();
}

TEST_F(UiTest, B_LoginChecksInputThenSignsInWithEnter) {
  click(waitFor("loginButton"));
  QQuickItem* page = waitFor("loginPage");
  ASSERT_TRUE(page);
  settle();
  QImage picture(shot("login.png"));
  {
    // The back arrow is drawn dark on the white title bar (not in the bar's
    // own colour, where it would vanish).
    QQuickItem* back = findItem(page, "backButton");
    ASSERT_TRUE(back);
    QRectF r = back->mapRectToScene(QRectF(0, 0, back->width(), back->height()));
    int dark = 0;
    for (int y = int(r.top()); y < int(r.bottom()); ++y)
      for (int x = int(r.left()); x < int(r.right()); ++x) dark += qGray(picture.pixel(x, y)) < 100;
    EXPECT_GT(dark, 20);
  }
  QQuickItem* submit = findItem(page, "submitButton");
  QQuickItem* errorLine = findItem(page, "errorLine");
  ASSERT_TRUE(submit && errorLine);
  const qreal before = submit->mapToScene(QPointF()).y();

  // An invalid e-mail wins over an empty password; nothing is sent.
  requests();
  zv::test::httpJson("POST", backend_->base() + "/__testbed/reset", "{}");
  type(findItem(page, "emailField"), "not-an-email");
  click(submit);
  EXPECT_EQ(errorLine->property("text").toString(), "* 邮箱无效");
  EXPECT_EQ(submit->mapToScene(QPointF()).y(), before) << "the error line keeps its height";
  EXPECT_EQ(requests().size(), 0u);

  // The two recovery buttons open their sheets over the page; the cross
  // closes each and leaves the page as it was.
  for (const char* button : {"forgetPasswordButton", "findAccountButton"}) {
    click(findItem(page, button));
    QQuickItem* close = waitFor("closeButton", 3000);
    ASSERT_TRUE(close) << button;
    QTest::qWait(300);  // the sheet fades in
    click(close);
    EXPECT_TRUE(QTest::qWaitFor([&] { return !now("closeButton"); }, 3000)) << button;
  }
  EXPECT_EQ(requests().size(), 0u);

  // A snack message raised by C++ (as every controller raises them) is on
  // screen over this page: its text drawn light on the dark bar.
  const std::pair<const char*, QString> snacks[] = {
      {"login", QStringLiteral("找回密码功能即将开放")},
      {"login-long", QStringLiteral("VPN服务启动中...")}};
  for (const auto& [button, message] : snacks) {
    SCOPED_TRACE(button);
    zv::ui::Shell::instance()->showSnack(message, 0);
    QQuickItem* text = nullptr;
    (void)QTest::qWaitFor(
        [&] { return (text = now("snackText")) && text->property("text").toString() == message; },
        3000);
    ASSERT_TRUE(text) << "no snack message shown";
    ASSERT_EQ(text->property("text").toString(), message);
    settle();  // the snack's fade-in
    QImage picture(shot(QString("snack-%1.png").arg(button)));
    QRectF r = text->mapRectToScene(QRectF(0, 0, text->width(), text->height()));
    int light = 0, dark = 0;
    for (int y = int(r.top()); y < int(r.bottom()); ++y) {
      for (int x = int(r.left()); x < int(r.right()); ++x) {
        int g = qGray(picture.pixel(x, y));
        light += g > 200;
        dark += g < 80;
      }
    }
    EXPECT_GT(light, 40) << "no text drawn";
    EXPECT_GT(dark, 400) << "no dark bar behind the text";
  }
  ASSERT_TRUE(QTest::qWaitFor([&] { return !now("snackText"); }, 6000)) << "the snack stays";

  QQuickItem* email = findItem(page, "emailField");
  click(email);
  QTest::keyClick(window_, Qt::Key_A, Qt::ControlModifier);
  typeText("demo@zorvik.test");
  click(submit);
  EXPECT_EQ(errorLine->property("text").toString(), "* 密码为空");

  type(findItem(page, "passwordField"), "wrong-password");
  QTest::keyClick(window_, Qt::Key_Return);
  (void)QTest::qWaitFor([&] { return errorLine->property("text").toString() == "* 密码错误"; },
                        10000);
  EXPECT_EQ(errorLine->property("text").toString(), "* 密码错误");

  QQuickItem* password = findItem(page, "passwordField");
  click(password);
  QTest::keyClick(window_, Qt::Key_A, Qt::ControlModifier);
  typeText("demo123456");
  // The backend answers late, so the busy button can be pictured: its busy
  // indicator stands out from the disabled button's colour.
  zv::test::httpJson("POST", backend_->base() + "/__testbed/fault",
                     R"({"path":"/api/v1/login","status":0,"delay_ms":3000,"count":1})");
  QTest::keyClick(window_, Qt::Key_Return);
  QQuickItem* busy = waitFor("busyIndicator", 2000);
  ASSERT_TRUE(busy) << "no busy indicator";
  QTest::qWait(400);  // the button's change of colour
  ASSERT_TRUE(now("busyIndicator")) << "the reply came before the picture";
  {
    auto distance = [](QRgb a, QRgb b) {
      return std::abs(qRed(a) - qRed(b)) + std::abs(qGreen(a) - qGreen(b)) +
             std::abs(qBlue(a) - qBlue(b));
    };
    // The ring is drawn from the indicator's first animation frame on, which
    // a loaded machine may render late: pictures are taken until it shows or
    // the late reply removes the indicator.
    int ink = 0;
    QRgb background = 0;
    for (int i = 0; i < 20 && ink <= 25 && now("busyIndicator"); ++i) {
      if (i > 0) QTest::qWait(100);
      QImage picture(shot("login-busy.png"));
      QRect button = submit->mapRectToScene(QRectF(0, 0, submit->width(), submit->height()))
                         .toRect()
                         .adjusted(8, 8, -8, -8);
      QHash<QRgb, int> histogram;
      for (int y = button.top(); y <= button.bottom(); ++y)
        for (int x = button.left(); x <= button.right(); ++x) ++histogram[picture.pixel(x, y)];
      background = 0;
      for (auto it = histogram.cbegin(); it != histogram.cend(); ++it) {
        if (it.value() > histogram.value(background)) background = it.key();
      }
      QQuickItem* shown = now("busyIndicator");
      if (!shown) break;
      QRectF r = shown->mapRectToScene(QRectF(0, 0, shown->width(), shown->height()));
      ink = 0;
      for (int y = int(r.top()); y < int(r.bottom()); ++y)
        for (int x = int(r.left()); x < int(r.right()); ++x)
          ink += distance(picture.pixel(x, y), background) > 150;
    }
    EXPECT_GT(ink, 25) << "the busy indicator is hardly visible on the button colour "
                       << std::hex << background;
  }
  QQuickItem* home = waitFor("homePage");
  ASSERT_TRUE(home) << "sign-in did not reach the main window";
  ASSERT_TRUE(zv::app::Global::user);
  EXPECT_EQ(zv::app::Global::user->meta.email, "demo@zorvik.test");
  ASSERT_TRUE(zv::app::Global::servers);
  EXPECT_EQ(zv::app::Global::servers->size(), 6u);
  EXPECT_TRUE(setup_->prefs->getString("cookie")) << "cookie_store=prefs in this test";
}

TEST_F(UiTest, C_TabsAndTitleBars) {
  QQuickItem* home = waitFor("homePage");
  ASSERT_TRUE(home);
  settle();
  QQuickItem* bar = findItem(home, "homeTitleBar");
  ASSERT_TRUE(bar);
  EXPECT_EQ(bar->property("title").toString(), "KelvraVPN");
  shot("main-window.png");
  click(findItem(home, "tab1"));
  EXPECT_EQ(bar->property("title").toString(), "发现");
  EXPECT_TRUE(findItem(home, "ExplorerTab"));
  click(findItem(home, "tab2"));
  EXPECT_FALSE(bar->isVisible()) << "the settings tab has no title bar";
  EXPECT_TRUE(findItem(home, "SettingsTab"));
  click(findItem(home, "tab0"));
  EXPECT_TRUE(bar->isVisible());
  EXPECT_TRUE(findItem(home, "HomeTab"));
  // The remote configuration was fetched when the main window appeared.
  (void)QTest::qWaitFor([&] { return setup_->prefs->getString("ad_block_dns").has_value(); }, 5000);
  EXPECT_EQ(setup_->prefs->getString("ad_block_dns"), std::optional<QString>("127.0.0.53"));
}

// Coming back to the window runs the remote configuration and the endpoint
// selection again (a changed network may need another endpoint).
TEST_F(UiTest, D_ActivationRunsDiscoveryAgain) {
  ASSERT_TRUE(waitFor("homePage"));
  zv::test::httpJson("POST", backend_->base() + "/__testbed/reset", "{}");
  emit qGuiApp->applicationStateChanged(Qt::ApplicationInactive);
  emit qGuiApp->applicationStateChanged(Qt::ApplicationActive);
  auto seen = [&](const std::string& path) {
    for (const auto& r : requests()) {
      if (r["path"] == path) return true;
    }
    return false;
  };
  (void)QTest::qWaitFor([&] { return seen("/api/v1/hello") && seen("/api/v1/device_config"); },
                        10000);
  EXPECT_TRUE(seen("/api/v1/hello"));
  EXPECT_TRUE(seen("/api/v1/device_config"));
}

TEST(RegisterCodes, TextPerCode) {
  EXPECT_EQ(zv::ui::registerErrorText(-10), "密码过弱");
  EXPECT_EQ(zv::ui::registerErrorText(-11), "账户已经注册");
  EXPECT_EQ(zv::ui::registerErrorText(-12), "邮箱无效");
  EXPECT_EQ(zv::ui::registerErrorText(-13), "服务器错误");
  EXPECT_EQ(zv::ui::registerErrorText(-99), "服务器错误");
  EXPECT_EQ(zv::ui::registerErrorText(5), "服务器错误");
}

TEST(SliderRule, TenPixelTolerance) {
  EXPECT_TRUE(zv::ui::SliderCaptcha::within(100, 100));
  EXPECT_TRUE(zv::ui::SliderCaptcha::within(109.9, 100));
  EXPECT_TRUE(zv::ui::SliderCaptcha::within(90.1, 100));
  EXPECT_FALSE(zv::ui::SliderCaptcha::within(110, 100));
  EXPECT_FALSE(zv::ui::SliderCaptcha::within(90, 100));
}

}  // namespace

int main(int argc, char** argv) {
  QGuiApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
