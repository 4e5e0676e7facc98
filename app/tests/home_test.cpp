// The home screen and the server chooser in the app's real window under
// Xvfb, signed in against the testbed's backend, with the testbed's fake
// local service (and its simulated core) behind the power button: every
// state the button leads through, the messages, the dialogs, the server
// list's latencies and colours, and pictures of the connected screen and of
// the list.
#include <gtest/gtest.h>

#include <QAccessible>
#include <QDateTime>
#include <QFile>
#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQmlExtensionPlugin>
#include <QSignalSpy>
#include <QTcpServer>
#include <QWheelEvent>
#include <QTcpSocket>
#include <QProcess>
#include <QTemporaryDir>
#include <map>
#include <memory>

#include "core/global.h"
#include "core/prefs.h"
#include "fake_world.h"
#include "net/api.h"
#include "net/http1_transport.h"
#include "ui/app_setup.h"
#include "ui/home_controller.h"
#include "ui/server_list_controller.h"
#include "ui/shell.h"
#include "vpn/local_http.h"
#include "vpn/vpn_controller_desktop.h"
#include "window_driver.h"

// The plugin is linked in statically, so it has to be named here for the linker to keep it and for
// Qt to register its QML types.
Q_IMPORT_QML_PLUGIN(ZorvikPlugin)

namespace {

using zv::model::Json;
using zv::ui::HomeController;

// Answers every latency probe at once (the backend names it as every
// server's endpoint).
class ProbeResponder : public QObject {
 public:
  // One newConnection signal can stand for several waiting sockets, hence the loop. Each socket is
  // the context of its own lambda, so the handler goes when the socket does. The responder leaves
  // closing to the client, and the disconnect then frees the socket.
  ProbeResponder() {
    server_.listen(QHostAddress::LocalHost, 0);
    connect(&server_, &QTcpServer::newConnection, this, [this] {
      while (QTcpSocket* s = server_.nextPendingConnection()) {
        connect(s, &QTcpSocket::readyRead, s, [s] {
          s->readAll();
          s->write("ok");
        });
        connect(s, &QTcpSocket::disconnected, s, &QObject::deleteLater);
      }
    });
  }
  QString address() const { return "127.0.0.1:" + QString::number(server_.serverPort()); }

 private:
  QTcpServer server_;
};

// One window and one set of fake processes serve all tests of this fixture, and state carries over
// from one test to the next. C leaves the app connected, D and E build on that, and F disconnects.
// The tests therefore depend on running in the order they are declared.
class HomeTest : public ::testing::Test {
 protected:
  // Runs once, in an order that matters: the responder comes first because the backend is given
  // its address, and the config file needs the ports of all the processes. The cookie and the
  // clock fault must be in place before setupApp and the window start using them.
  static void SetUpTestSuite() {
    responder_ = new ProbeResponder;
    backend_ = new zv::test::FakeProcess;
    doh_ = new zv::test::FakeProcess;
    service_ = new zv::test::FakeProcess;
    dir_ = new QTemporaryDir;
    ASSERT_TRUE(
        backend_->start("zorvik-backend", {"--port", "0", "--relay", responder_->address()}));
    ASSERT_TRUE(doh_->start("zorvik-doh", {"--record", "api.zorvik.test", "1", "127.0.0.1"}));
    ASSERT_TRUE(service_->start("zorvik-fake-service", {"--port", "0", "--control-port", "0"}));
    // The control port is also picked by the system, so the service has to be asked for it before
    // the config file can be written.
    const int controlPort = serviceHook("GET", "control")["port"].get<int>();
    QFile conf(dir_->path() + "/zorvikvpn.conf");
    ASSERT_TRUE(conf.open(QIODevice::WriteOnly));
    conf.write(QString("[discovery]\nfallback_endpoints=http://api.zorvik.test:%1\n"
                       "resolvers=http://127.0.0.1:%2\n[credential]\naes_key=ZvDemoKey0123456\n"
                       "md5_salt=zv-demo-s\n[app]\nprefs_file=prefs.ini\ncookie_store=prefs\n"
                       "[vpn]\nservice_url=%3\ncontrol_port=%4\n")
                   .arg(backend_->port())
                   .arg(doh_->port())
                   .arg(service_->base())
                   .arg(controlPort)
                   .toUtf8());
    conf.close();
    // Signed in: the demo account's session is stored.
    {
      // The inner block ends this Prefs object before setupApp opens the same file, and sync puts
      // the cookie on disk by then.
      zv::app::Prefs prefs(dir_->path() + "/prefs.ini");
      prefs.setString("cookie", demoCookie());
      prefs.sync();
    }
    // The backend's clock is an hour off: the clock dialog greets the user.
    fault({{"path", "/api/v1/timestamp"},
           {"status", 200},
           {"json", {{"code", 0}, {"data", QDateTime::currentSecsSinceEpoch() - 3600}}}});
    // Short pauses, same counts.
    auto& t = HomeController::timings();
    // timings() gives a reference to shared values, so they are changed before the window, and
    // with it the controller, exists.
    t.pollMs = 40;
    t.trafficMs = 200;
    t.reconnectPollMs = 20;
    t.restartPauseMs = 100;
    t.userRefreshMs = 100;

    setup_ = new zv::ui::AppSetup(zv::ui::setupApp(dir_->path() + "/zorvikvpn.conf"));
    ASSERT_TRUE(setup_->error.isEmpty()) << setup_->error.toStdString();
    zv::app::VPNControllerDesktop::instance().setInstallCheckInterval(std::chrono::milliseconds(5));
    engine_ = new QQmlApplicationEngine;
    ASSERT_TRUE(zv::ui::loadMainWindow(*engine_));
    window_ = qobject_cast<QQuickWindow*>(engine_->rootObjects().first());
    ASSERT_TRUE(window_);
    // Clicks and window grabs need a window that is really on screen, so nothing goes on until it
    // is exposed.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window_));
    ui_ = new zv::test::WindowDriver(window_);
    // The lambda touches only the static list, so it needs no context object. Messages shown while
    // the window was loading, before this connection, are not recorded.
    QObject::connect(zv::ui::Shell::instance(), &zv::ui::Shell::snack,
                     [](const QString& text, int) { snacks_ << text; });
  }
  // Takes things down from the outside in. The engine goes before the settings its window uses,
  // and the short wait runs the event loop so that deferred deletions happen in between. The
  // directory with the prefs file outlives setup_, and the fake processes go last, when nothing in
  // the app is left to call them.
  static void TearDownTestSuite() {
    delete ui_;
    delete engine_;
    QTest::qWait(100);
    delete setup_;
    delete dir_;
    delete service_;
    delete doh_;
    delete backend_;
    delete responder_;
  }

  void SetUp() override {
    // The long limit is for the first test, which includes the app's start; later calls return as
    // soon as the tab is found. A failed ASSERT in SetUp also keeps the test body from running.
    ASSERT_TRUE(ui_->waitFor("HomeTab", 20000)) << "the main window did not come";
    ASSERT_TRUE(ctl());
  }

  // Logs in over plain HTTP, outside the app, and returns the first Set-Cookie value as it came.
  // Without one the result is empty, and the app would start with no stored session. waitFor needs
  // the application object that main creates.
  static QString demoCookie() {
    return [] {
      zv::net::Http1Transport t;
      zv::net::HttpRequest req{.method = "POST",
                               .url = QUrl(backend_->base() + "/api/v1/login"),
                               .headers = {{"Content-Type", "application/json"}},
                               .body = R"({"email":"demo@zorvik.test","password":"demo123456"})"};
      auto r = QCoro::waitFor(t.send(req));
      auto v = r.values("set-cookie");
      return v.isEmpty() ? QString() : QString::fromLatin1(v.first());
    }();
  }
  static void fault(const Json& spec) {
    zv::test::httpJson("POST", backend_->base() + "/__testbed/fault",
                       QByteArray::fromStdString(spec.dump()));
  }
  // A null body is sent as no bytes at all, while Json::object() is sent as "{}". That is why the
  // reset calls pass an object.
  static Json serviceHook(const char* method, const char* hook, const Json& body = Json()) {
    return zv::test::httpJson(
        method, service_->base() + "/__testbed/" + hook,
        body.is_null() ? QByteArray() : QByteArray::fromStdString(body.dump()));
  }
  // Leaves out the /status polls, whose number depends on timing. What remains keeps its order, so
  // a test that resets the service first can compare the exact sequence of starts and stops.
  static std::vector<std::string> servicePaths() {
    std::vector<std::string> out;
    for (const auto& r : serviceHook("GET", "requests")) {
      if (r["path"] != "/status") out.push_back(r["path"].get<std::string>());
    }
    return out;
  }
  // These tests do not reset the backend's log, so a single count means little. Callers take one
  // before an action and wait for it to grow.
  static int backendCount(const std::string& path) {
    int n = 0;
    for (const auto& r : zv::test::httpJson("GET", backend_->base() + "/__testbed/requests"))
      n += r["path"] == path;
    return n;
  }

  // Looks under the home tab first and then in the whole window, and returns null if neither has
  // the controller. It searches on each call, so no pointer is kept that a rebuilt screen would
  // leave dangling.
  HomeController* ctl() {
    // The screen's controller, wherever QML parented it.
    for (QQuickItem* item : {ui_->now("HomeTab")}) {
      if (item)
        if (auto* c = item->findChild<HomeController*>("homeController")) return c;
    }
    return window_->findChild<HomeController*>("homeController");
  }
  // A missing item gives an empty string, which lets callers poll for text that is yet to appear.
  // It also means that an empty result does not prove the item exists.
  QString text(const QString& name) {
    QQuickItem* item = ui_->now(name);
    return item ? item->property("text").toString() : QString();
  }
  QString caption() { return text("stateCaption"); }
  // Keeps the event loop running while it polls, and succeeds at once if the caption already
  // matches. After an action that ends in the same caption it started from, wait for some other
  // sign first.
  bool waitCaption(const QString& want, int ms = 10000) {
    return QTest::qWaitFor([&] { return caption() == want; }, ms);
  }
  // Every snack message shown since the suite started, in order.
  static inline QStringList snacks_;
  // Searches the whole list, so an older copy of the same message would satisfy it. Tests that
  // could meet that case clear snacks_ before they press.
  bool waitSnack(const QString& want, int ms = 10000) {
    return QTest::qWaitFor([&] { return snacks_.contains(want); }, ms);
  }
  // The same click starts or stops, depending on the state the controller is in.
  void press() { ui_->click(ui_->now("powerCircle")); }
  // The expected size is the logical size times the device pixel ratio, because a grab is made in
  // device pixels. The picture is read back from disk, so callers examine what was saved. A
  // function that returns a value cannot use ASSERT, hence EXPECT.
  QImage shot(const QString& name) {
    QString path = zv::test::screenshotDir() + "/" + name;
    EXPECT_TRUE(window_->grabWindow().save(path));
    zv::test::expectPicture(path, window_->size() * window_->devicePixelRatio());
    return QImage(path);
  }
  // A failed ASSERT here leaves only this helper and the calling test goes on. The sheet is left
  // to settle before callers click or measure its rows.
  void openSheet() {
    ui_->click(ui_->waitFor("locationButton"));
    ASSERT_TRUE(ui_->waitFor("fastestRow", 5000));
    ui_->settle();
  }

  // Null until SetUpTestSuite reaches them, and deleting null does nothing, so teardown also copes
  // with a setup that stopped halfway. Plain pointers leave the order of deletion to
  // TearDownTestSuite.
  static inline ProbeResponder* responder_ = nullptr;
  static inline zv::test::FakeProcess* backend_ = nullptr;
  static inline zv::test::FakeProcess* doh_ = nullptr;
  static inline zv::test::FakeProcess* service_ = nullptr;
  static inline QTemporaryDir* dir_ = nullptr;
  static inline zv::ui::AppSetup* setup_ = nullptr;
  static inline QQmlApplicationEngine* engine_ = nullptr;
  static inline QQuickWindow* window_ = nullptr;
  static inline zv::test::WindowDriver* ui_ = nullptr;
};

// The dialog comes from the fault set up for the suite, which puts the backend 3600 seconds behind
// the device. This test comes first and closes it, as the later tests click the screen underneath.
TEST_F(HomeTest, A_ClockDialogWhenTheDeviceClockIsOff) {
  ASSERT_TRUE(ui_->waitFor("homePage"));
  ASSERT_TRUE(QTest::qWaitFor([&] { return text("infoMessage") != ""; }, 10000));
  EXPECT_EQ(text("infoMessage"), "您的设备时间不准确，将导致服务器连接失败，请调整设备时间。");
  ui_->settle();
  shot("home-clock-dialog.png");
  ui_->click(ui_->now("okButton"));
  EXPECT_TRUE(ui_->waitGone("infoMessage"));
}

// Needs neither window nor backend, since clockIsOff works on two plain times in seconds. The
// limit itself still passes: 180 is fine in both directions and 181 is not.
TEST(ClockCheck, MoreThan180SecondsEitherWay) {
  struct Case {
    qint64 offset;
    bool off;
  } cases[] = {{0, false}, {180, false}, {-180, false}, {181, true}, {-181, true}, {3600, true}};
  for (const auto& c : cases)
    EXPECT_EQ(HomeController::clockIsOff(1'700'000'000 + c.offset, 1'700'000'000), c.off)
        << c.offset;
}

TEST_F(HomeTest, B_IdleHomeWithoutACore) {
  ASSERT_TRUE(ctl());
  // No core runs: the control port refuses, the caption invites a choice.
  EXPECT_TRUE(waitCaption("选择服务器"));
  // With no core running the state is notalive; after a disconnect, as F checks, it is closed. The
  // caption is the same for both.
  EXPECT_EQ(ctl()->vpnState(), zv::app::VPNState::notalive);
  EXPECT_EQ(text("locationText"), "智能线路");
  EXPECT_FALSE(ui_->now("locationFlag")->property("isFlag").toBool());
  // The account's own traffic before any tunnel. C waits for the card to move away from this very
  // value.
  EXPECT_EQ(text("trafficCardValue"), "3.2GB");
  EXPECT_EQ(text("routeCardValue"), "智能路由");
  ui_->settle();
  shot("home-idle.png");
}

TEST_F(HomeTest, C_ConnectShowsConnectingThenConnected) {
  serviceHook("POST", "reset", Json::object());
  // The 1500 ms keep the connecting state up long enough for the checks on caption, pulse and
  // ring. The rate, 400 << 20 or 419,430,400, is large enough to change a card that shows
  // gigabytes to one decimal.
  serviceHook("POST", "mode", {{"outcome", "connect"}, {"connect_ms", 1500}, {"rate", 400 << 20}});
  // The probes after sign-in have measured the endpoints.
  ASSERT_TRUE(QTest::qWaitFor(
      [] { return zv::app::Global::servers && (*zv::app::Global::servers)[0].getDelay() < 2500; },
      10000));
  ASSERT_TRUE(ctl());
  press();
  ASSERT_TRUE(waitCaption("连接中..."));
  EXPECT_TRUE(ctl()->pulsing());
  EXPECT_TRUE(ui_->now("powerGlow"));
  // Two servers of one endpoint each: a wait of 6 seconds, the ring to half over it.
  EXPECT_DOUBLE_EQ(ctl()->progressTarget(), 0.5);
  EXPECT_EQ(ctl()->progressDurationMs(), 6000);
  ASSERT_TRUE(waitCaption("已连接"));
  EXPECT_DOUBLE_EQ(ctl()->progressTarget(), 1.0);
  EXPECT_FALSE(ctl()->pulsing());

  // Reads the raw log because the body is wanted, which servicePaths drops.
  Json start = serviceHook("GET", "requests").back();
  ASSERT_EQ(start["path"], "/start");
  const std::string relay = responder_->address().toStdString();
  // Both chosen servers name the responder as their endpoint, so its address is expected twice:
  // equal addresses are not merged.
  EXPECT_EQ(start["body"]["servers"], Json::array({relay, relay}));
  EXPECT_EQ(start["body"]["token"], zv::app::Global::user->meta.token);
  EXPECT_EQ(start["body"]["donotRoute"], Json::array({"127.0.0.1"}));
  EXPECT_EQ(start["body"]["settings"]["enableSmartRoute"], true);
  EXPECT_EQ(start["body"]["is_debug"], false);
  std::vector<std::string> keys;
  // The comparison covers order as well as names, and it works because Json keeps keys in the
  // order they were sent. A field added to the start request has to be added here in the same
  // position.
  for (auto it = start["body"].begin(); it != start["body"].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys,
            (std::vector<std::string>{"servers", "token", "donotRoute", "settings", "is_debug", "blockSwitch",
                                      "allowLan"}));
  // The protection flags as the settings left them: the switch off, the LAN allowed.
  EXPECT_EQ(start["body"]["blockSwitch"], false);
  EXPECT_EQ(start["body"]["allowLan"], true);

  // The traffic card counts the tunnel's bytes on top of the account's.
  EXPECT_TRUE(QTest::qWaitFor([&] { return text("trafficCardValue") != "3.2GB"; }, 10000))
      << text("trafficCardValue").toStdString();
  // progressTarget is where the ring is heading and progress is where the animation has got to.
  // The picture is taken only after the second has caught up.
  ASSERT_TRUE(QTest::qWaitFor([&] { return ctl()->progress() == 1.0; }, 3000));
  ui_->settle();
  QImage picture = shot("home-connected.png");
  // The ring is drawn full: blue at the top of the ring.
  QQuickItem* button = ui_->now("powerButton");
  // Twelve units below the button's upper edge lies on the ring. The scene point is used directly
  // as a picture pixel, which holds at a device pixel ratio of 1.
  QPointF top = button->mapToScene(QPointF(button->width() / 2, 12));
  QColor c = picture.pixelColor(top.toPoint());
  EXPECT_GT(c.blue(), 150) << c.name().toStdString();
  EXPECT_LT(c.red(), 120) << c.name().toStdString();
}

// Leaves the sheet open at the end; E carries on from there.
TEST_F(HomeTest, D_ServerSheetShowsLatenciesInTheirColours) {
  ASSERT_TRUE(ctl());
  openSheet();
  // The rows in list order with measured delays (the responder answers at once).
  QQuickItem* jp = ui_->waitFor("serverRow_jp-1", 5000);
  ASSERT_TRUE(jp);
  ASSERT_TRUE(ui_->now("serverRow_kr-1"));
  // Latencies as probes would write them; the list picks them up on its own.
  const std::map<std::string, int64_t> delays = {{"jp-1", 85},  {"hk-1", 100},  {"sg-1", 299},
                                                 {"us-1", 300}, {"de-1", 2500}, {"kr-1", 9999}};
  // Writes into the model the list reads from, with no signal to announce it. at() throws for an
  // id that is not in the map, so a server added to the backend's list needs an entry here too.
  for (auto& s : *zv::app::Global::servers) s.meta[0].delay = delays.at(s.server_id);
  // The values sit on the limits: 100 already leaves green, 299 is still amber and 300 is red. At
  // 2500 and above no figure is shown, and for those rows the colour is not compared.
  struct Case {
    const char* id;
    QString text;
    QColor colour;
  } cases[] = {{"jp-1", "85 ms", QColor(0xFF4CAF50)},
               {"hk-1", "100 ms", QColor(0xFFF57F17)},
               {"sg-1", "299 ms", QColor(0xFFF57F17)},
               {"us-1", "300 ms", QColor(0xFFF44336)},
               {"de-1", "", {}},
               {"kr-1", "", {}}};
  // Finds the row and its label anew on every call, so no pointer has to survive a redraw of the
  // list. Null means the row is not there at the moment.
  auto delayLabel = [&](const char* id) {
    QQuickItem* row = ui_->now(QString("serverRow_") + id);
    return row ? zv::test::findVisibleItem(row, "delayText") : nullptr;
  };
  for (const auto& c : cases) {
    // The check on l matters for the rows with no figure: a missing label would otherwise pass for
    // an empty one.
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
          QQuickItem* l = delayLabel(c.id);
          return l && l->property("text").toString() == c.text;
        },
        3000))
        << c.id;
    QQuickItem* l = delayLabel(c.id);
    ASSERT_TRUE(l) << c.id;
    if (!c.text.isEmpty()) EXPECT_EQ(l->property("color").value<QColor>(), c.colour) << c.id;
  }
  // Real round flags for the codes, the launch icon for the fastest row.
  QQuickItem* flag = zv::test::findVisibleItem(ui_->now("serverRow_jp-1"), "serverFlag");
  ASSERT_TRUE(flag);
  EXPECT_TRUE(flag->property("isFlag").toBool());
  ui_->settle();
  QImage picture = shot("server-list.png");
  // Japan's flag: white with a red disc in the middle.
  QPointF mid = flag->mapToScene(QPointF(flag->width() / 2, flag->height() / 2));
  QColor centre = picture.pixelColor(mid.toPoint());
  EXPECT_GT(centre.red(), 150);
  EXPECT_LT(centre.green(), 80);
  // A fifth of the way down lies between the flag's rim and its disc.
  QPointF edge = flag->mapToScene(QPointF(flag->width() / 2, flag->height() * 0.2));
  EXPECT_GT(picture.pixelColor(edge.toPoint()).green(), 200) << "white around the disc";
  // The corner outside the circle is not the flag's white.
  QColor corner = picture.pixelColor(flag->mapToScene(QPointF(1, 1)).toPoint());
  // The second point lies 4 units left of the flag, so the corner is compared with whatever the
  // row's background is, without naming a colour.
  EXPECT_EQ(corner, picture.pixelColor(flag->mapToScene(QPointF(-4, 1)).toPoint()));
}

// Needs the connection made in C. The sheet is usually still open from D, so it is opened only if
// the fastest row is not showing.
TEST_F(HomeTest, E_ChoosingALocationWhileConnectedReconnects) {
  ASSERT_EQ(ctl()->vpnState(), zv::app::VPNState::connected);
  if (!ui_->now("fastestRow")) openSheet();
  serviceHook("POST", "reset", Json::object());
  serviceHook("POST", "mode", {{"run", true}, {"connect_ms", 0}});
  // Back to measured delays for the connection.
  for (auto& s : *zv::app::Global::servers) s.meta[0].delay = 5;
  ui_->click(ui_->now("serverRow_hk-1"));
  EXPECT_TRUE(ui_->waitGone("fastestRow"));
  EXPECT_EQ(text("locationText"), "香港");
  EXPECT_TRUE(ui_->now("locationFlag")->property("isFlag").toBool());
  // Both calls have to be seen before the caption is of use: it may still read as connected from
  // the old connection, and waiting for it alone could end before the reconnect has begun.
  ASSERT_TRUE(QTest::qWaitFor([&] { return servicePaths().size() >= 2; }, 10000));
  ASSERT_TRUE(waitCaption("已连接"));
  EXPECT_EQ(servicePaths(), (std::vector<std::string>{"/stop", "/start"}));
  // The getters return an optional, so a setting that was never written would not pass for one
  // stored as false.
  EXPECT_EQ(setup_->prefs->getString("prefer_city"), std::optional<QString>("香港"));
  EXPECT_EQ(setup_->prefs->getBool("choose_fastest_server"), std::optional<bool>(false));
  ui_->settle();
  shot("home-connected-hongkong.png");

  // "Fastest": the launch icon and "智能线路", and another reconnect.
  serviceHook("POST", "reset", Json::object());
  serviceHook("POST", "mode", {{"run", true}, {"connect_ms", 0}});
  openSheet();
  ui_->click(ui_->now("fastestRow"));
  EXPECT_TRUE(ui_->waitGone("fastestRow"));
  EXPECT_EQ(text("locationText"), "智能线路");
  EXPECT_FALSE(ui_->now("locationFlag")->property("isFlag").toBool());
  // As above, the calls are awaited first because the old caption already matches.
  ASSERT_TRUE(QTest::qWaitFor([&] { return servicePaths().size() >= 2; }, 10000));
  ASSERT_TRUE(waitCaption("已连接"));
  EXPECT_EQ(setup_->prefs->getBool("choose_fastest_server"), std::optional<bool>(true));
}

TEST_F(HomeTest, F_DisconnectShowsClosingThenClosedAndRefreshesTheUser) {
  ASSERT_TRUE(waitCaption("已连接"));
  // Counted before the press, so that only a request caused by the disconnect can raise it.
  const int userInfo = backendCount("/api/v1/user/info");
  press();
  // Closing can be over faster than the polling looks, so a caption already back at rest is
  // accepted as well. The next line insists on the rest state either way.
  EXPECT_TRUE(waitCaption("断开中...", 3000) || caption() == "选择服务器");
  ASSERT_TRUE(waitCaption("选择服务器"));
  EXPECT_EQ(ctl()->vpnState(), zv::app::VPNState::closed);
  EXPECT_EQ(servicePaths().back(), "/stop");
  EXPECT_DOUBLE_EQ(ctl()->progressTarget(), 0.0);
  // The refresh may come after the caption has changed, so the count is polled.
  EXPECT_TRUE(QTest::qWaitFor([&] { return backendCount("/api/v1/user/info") > userInfo; }, 5000));
}

// Maps each error number the core reports to the message the user sees. Each round resets the
// service's log, so the final comparison covers that round alone.
TEST_F(HomeTest, G_FailedConnectionShowsTheCoresError) {
  struct Case {
    int error;
    QString message;
  } cases[] = {{3, "当前在线设备数量过多"},
               {4, "你已被禁用，请联系客服获取支持"},
               {5, "服务器暂时无法连接，请尝试其他服务器"}};
  for (const auto& c : cases) {
    serviceHook("POST", "reset", Json::object());
    serviceHook("POST", "mode", {{"outcome", "fail"}, {"error", c.error}, {"connect_ms", 100}});
    // Also waits for the round before to finish, since a press during it would act on the old
    // connection attempt.
    ASSERT_TRUE(waitCaption("选择服务器"));
    press();
    EXPECT_TRUE(waitSnack(c.message)) << c.error << " " << snacks_.join("|").toStdString();
    ASSERT_TRUE(waitCaption("选择服务器"));
    // There was a single press, so the /stop after /start comes from the app itself, cleaning up
    // after the failure.
    EXPECT_EQ(servicePaths(), (std::vector<std::string>{"/start", "/stop"})) << c.error;
  }
}

TEST_F(HomeTest, H_PressDuringConnectingStopsQuietly) {
  serviceHook("POST", "reset", Json::object());
  // The "stay" outcome holds the core in the connecting state, so the second press is certain to
  // fall into it.
  serviceHook("POST", "mode", {{"outcome", "stay"}});
  snacks_.clear();
  press();
  ASSERT_TRUE(waitCaption("连接中..."));
  press();
  ASSERT_TRUE(waitCaption("选择服务器"));
  EXPECT_EQ(servicePaths(), (std::vector<std::string>{"/start", "/stop"}));
  // The start's polls end (the core is gone) without a message.
  EXPECT_TRUE(QTest::qWaitFor([&] { return !ctl()->starting(); }, 15000));
  EXPECT_TRUE(snacks_.isEmpty()) << snacks_.join("|").toStdString();
  // Compared once more after starting() has gone false, which would reveal a late extra call made
  // by the polling as it wound down.
  EXPECT_EQ(servicePaths(), (std::vector<std::string>{"/start", "/stop"}));
}

// Covers three ways for the service to stay away: no authorisation program, an installer that
// achieves nothing, and a packaged service that is down. PATH, the base address and the installer
// are shared by the whole process, so they are put back at the end for the tests that follow.
TEST_F(HomeTest, I_ServiceThatCannotBeStarted) {
  auto& desktop = zv::app::VPNControllerDesktop::instance();
  const QString url = desktop.baseUrl();
  QTemporaryDir emptyBin;
  const QByteArray path = qgetenv("PATH");
  qputenv("PATH", emptyBin.path().toLocal8Bit());  // no pkexec
  // A free port has no listener, so connections to it are refused at once.
  desktop.setBaseUrl("http://127.0.0.1:" + QString::number(zv::test::freePort()));
  // No pkexec: the message names what is missing.
  snacks_.clear();
  press();
  EXPECT_TRUE(waitSnack("服务启动失败：找不到授权程序pkexec"));
  // The whole list is compared, so the order counts too: the notice that the service is starting,
  // then the reason it failed.
  EXPECT_EQ(snacks_, (QStringList{"VPN服务启动中...", "服务启动失败：找不到授权程序pkexec"}));
  EXPECT_TRUE(waitCaption("选择服务器"));
  EXPECT_EQ(ctl()->vpnState(), zv::app::VPNState::closed);
  EXPECT_DOUBLE_EQ(ctl()->progressTarget(), 0.0);
  // The installer ran but the service never answers: the general text.
  {
    QFile fake(emptyBin.path() + "/pkexec");
    ASSERT_TRUE(fake.open(QIODevice::WriteOnly));
    fake.write("#!/bin/sh\nexit 0\n");
    fake.close();
    // Without the execute bit the script would not be found as a program, and the first case would
    // simply repeat.
    fake.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
  }
  snacks_.clear();
  press();
  EXPECT_TRUE(waitSnack("服务启动失败：请添加VPN配置"));
  EXPECT_EQ(snacks_, (QStringList{"VPN服务启动中...", "服务启动失败：请添加VPN配置"}));
  EXPECT_TRUE(waitCaption("选择服务器"));
  EXPECT_DOUBLE_EQ(ctl()->progressTarget(), 0.0);
  // Installed from the package, whose service is down: no installer starts
  // (no "starting" snack), the text names the command that helps.
  desktop.setServiceInstaller({emptyBin.path() + "/", {}, {}});
  snacks_.clear();
  press();
  // The text comes from the app's own function, so rewording it does not break this test.
  const QString down = zv::app::VPNControllerDesktop::systemServiceDownText();
  EXPECT_TRUE(waitSnack(down));
  EXPECT_EQ(snacks_, (QStringList{down}));
  EXPECT_TRUE(waitCaption("选择服务器"));
  desktop.setServiceInstaller(zv::app::platform::serviceInstaller());
  desktop.setBaseUrl(url);
  qputenv("PATH", path);
}

// A start that cannot begin or that ends in nothing says so, and the ring and
// caption go back to rest.
TEST_F(HomeTest, I2_SilentFailuresAreShown) {
  // Every probe failed: no endpoint to give the service.
  serviceHook("POST", "reset", Json::object());
  // Goes through every endpoint of every server, because a single one with a measured delay would
  // be enough for a start.
  for (auto& s : *zv::app::Global::servers)
    for (auto& m : s.meta) m.delay = zv::model::kUnmeasuredDelay;
  snacks_.clear();
  ASSERT_TRUE(waitCaption("选择服务器"));
  press();
  EXPECT_TRUE(waitSnack("没有可用的服务器，请检查网络后重试")) << snacks_.join("|").toStdString();
  EXPECT_TRUE(waitCaption("选择服务器"));
  EXPECT_DOUBLE_EQ(ctl()->progressTarget(), 0.0);
  // The ring animates back and the start winds down on its own, so both are awaited. Otherwise the
  // picture and the next press could catch them halfway.
  ASSERT_TRUE(QTest::qWaitFor([&] { return ctl()->progress() == 0.0 && !ctl()->starting(); }, 5000))
      << ctl()->progress();
  ui_->settle();
  shot("home-no-server.png");

  // The wait ends with the core still connecting and no error of its own.
  for (auto& s : *zv::app::Global::servers)
    for (auto& m : s.meta) m.delay = 5;
  // With the delays set to 5 above, the start gets past the check for endpoints, and running out
  // of time is the only thing left to fail.
  serviceHook("POST", "reset", Json::object());
  serviceHook("POST", "mode", {{"outcome", "stay"}});
  snacks_.clear();
  press();
  ASSERT_TRUE(waitCaption("连接中..."));
  // C measured a wait of 6000 ms for two endpoints, so 30 seconds leaves ample room.
  EXPECT_TRUE(waitSnack("连接超时，请尝试其他服务器", 30000)) << snacks_.join("|").toStdString();
  EXPECT_TRUE(waitCaption("选择服务器"));
  EXPECT_TRUE(QTest::qWaitFor([&] { return !ctl()->starting(); }, 15000));
  EXPECT_DOUBLE_EQ(ctl()->progressTarget(), 0.0);
}

// Another local user's program on the service's port (the service not yet
// installed, or down): the power button sends it nothing and says why.
TEST_F(HomeTest, I3_AnotherUsersProgramOnTheServicePort) {
  auto& desktop = zv::app::VPNControllerDesktop::instance();
  const QString url = desktop.baseUrl();
  QProcess squatter;
  // Changing to another user takes root rights, so the test has to run with them. The script
  // prints its port first and then the number of bytes received from each connection; recv gives 0
  // when the other side closes without sending. Each print flushes, as output to a pipe would
  // otherwise sit in a buffer.
  squatter.start("setpriv", {"--reuid=nobody", "--regid=nogroup", "--clear-groups", "/usr/bin/python3", "-c",
                             "import socket\n"
                             "s = socket.socket(); s.bind(('127.0.0.1', 0)); s.listen(8)\n"
                             "print(s.getsockname()[1], flush=True)\n"
                             "while True:\n"
                             "    c, _ = s.accept(); c.settimeout(2)\n"
                             "    try: print(len(c.recv(65536)), flush=True)\n"
                             "    except Exception: pass\n"
                             "    c.close()\n"});
  ASSERT_TRUE(squatter.waitForReadyRead(10000));
  const int port = squatter.readLine().trimmed().toInt();
  ASSERT_GT(port, 0);
  desktop.setBaseUrl("http://127.0.0.1:" + QString::number(port));
  snacks_.clear();
  press();
  EXPECT_TRUE(waitSnack(zv::app::untrustedServiceText())) << snacks_.join("|").toStdString();
  EXPECT_TRUE(waitCaption("选择服务器"));
  EXPECT_EQ(ctl()->vpnState(), zv::app::VPNState::closed);
  shot("home_untrusted_service.png");
  // The process is ended first so that its output is complete when read. No lines at all would
  // pass as well, since the app need not connect.
  squatter.kill();
  squatter.waitForFinished(5000);
  // What it read of each connection: nothing.
  for (const QByteArray& line : squatter.readAllStandardOutput().split('\n'))
    if (!line.trimmed().isEmpty()) EXPECT_EQ(line.trimmed(), "0");
  desktop.setBaseUrl(url);
}

TEST_F(HomeTest, J_TrafficDialog) {
  ui_->settle();
  ui_->click(ui_->now("trafficCard"));
  // text() is empty while no dialog exists, so this waits for it to open.
  ASSERT_TRUE(QTest::qWaitFor([&] { return text("infoMessage") != ""; }, 5000));
  EXPECT_EQ(text("infoMessage"), "您已经是VIP会员，流量使用无限制。");
  ui_->settle();
  shot("home-traffic-dialog.png");
  ui_->click(ui_->now("okButton"));
  EXPECT_TRUE(ui_->waitGone("infoMessage"));
}

TEST_F(HomeTest, K_PullToRefreshFetchesAndProbesAgain) {
  ui_->settle();
  // Wipes out the earlier figures, so a latency seen later must come from new probes.
  for (auto& s : *zv::app::Global::servers) s.meta[0].delay = 9999;
  const int fetches = backendCount("/api/v1/user/servers");
  openSheet();
  QQuickItem* list = ui_->now("serverList");
  ASSERT_TRUE(list);
  QPoint from = list->mapToScene(QPointF(list->width() / 2, 80)).toPoint();
  QTest::mousePress(window_, Qt::LeftButton, {}, from);
  // Twenty steps of 14 pixels, 15 ms apart, make a drag of 280 pixels; a single jump would not
  // look like a pull. The release happens at the last point reached.
  for (int i = 1; i <= 20; ++i) QTest::mouseMove(window_, from + QPoint(0, i * 14), 15);
  QTest::mouseRelease(window_, Qt::LeftButton, {}, from + QPoint(0, 280), 15);
  ASSERT_TRUE(
      QTest::qWaitFor([&] { return backendCount("/api/v1/user/servers") > fetches; }, 5000));
  // The new list's probes write measured delays, which the next redraw shows.
  QTest::qWaitFor(
      [&] {
        QQuickItem* row = ui_->now("serverRow_jp-1");
        QQuickItem* l = row ? zv::test::findVisibleItem(row, "delayText") : nullptr;
        return l && l->property("text").toString().endsWith(" ms");
      },
      10000);
  // The result of the wait above is not used; if the figures never came, the expectation below
  // reports it. The row is looked up again because the refresh may have replaced it.
  QQuickItem* row = ui_->now("serverRow_jp-1");
  ASSERT_TRUE(row);
  EXPECT_TRUE(
      zv::test::findVisibleItem(row, "delayText")->property("text").toString().endsWith(" ms"));
  // The refresh button, and three notches of the wheel up at the top of the
  // list, fetch again; the spinner stands in the title bar meanwhile, never
  // over the rows.
  auto* listCtl = window_->findChild<QObject*>("serverListController");
  ASSERT_TRUE(listCtl);
  // The pointer is a plain QObject, so the signal is given by name. One refresh emits it twice,
  // once on starting and once on ending, which is why the wait below is for two.
  QSignalSpy refreshing(listCtl, SIGNAL(refreshingChanged()));
  int fetched = backendCount("/api/v1/user/servers");
  ui_->click(ui_->now("refreshButton"));
  ASSERT_TRUE(QTest::qWaitFor([&] { return backendCount("/api/v1/user/servers") > fetched; }, 5000));
  ASSERT_TRUE(QTest::qWaitFor([&] { return refreshing.size() >= 2; }, 10000));
  EXPECT_TRUE(ui_->waitFor("refreshButton", 5000));
  ui_->settle();
  fetched = backendCount("/api/v1/user/servers");
  QQuickItem* view = ui_->now("serverList");
  const QPointF at = view->mapToScene(QPointF(view->width() / 2, 100));
  // 120 is one notch of an ordinary wheel, and a positive value turns it away from the user, which
  // scrolls up. sendEvent delivers each event before it returns.
  for (int i = 0; i < 3; ++i) {
    QWheelEvent wheel(at, window_->mapToGlobal(at.toPoint()), QPoint(), QPoint(0, 120), Qt::NoButton,
                      Qt::NoModifier, Qt::NoScrollPhase, false);
    QCoreApplication::sendEvent(window_, &wheel);
  }
  ASSERT_TRUE(QTest::qWaitFor([&] { return backendCount("/api/v1/user/servers") > fetched; }, 5000))
      << "the wheel's pull";
  {
    // While refreshing, the spinner is in the bar above the list.
    QQuickItem* spinner = nullptr;
    (void)QTest::qWaitFor([&] { return (spinner = ui_->now("refreshIndicator")); }, 2000);
    // The refresh may be over before the spinner is ever seen, so its place is checked only if it
    // was caught. Both edges are in scene coordinates, which makes them comparable.
    if (spinner) {
      const QRectF s = spinner->mapRectToScene(QRectF(0, 0, spinner->width(), spinner->height()));
      EXPECT_LE(s.bottom(), view->mapToScene(QPointF(0, 0)).y()) << "the spinner covers the list";
      shot("server-list-refreshing.png");
    }
  }
  ASSERT_TRUE(QTest::qWaitFor([&] { return !listCtl->property("refreshing").toBool(); }, 10000));
  ui_->click(ui_->now("closeSheetButton"));
  EXPECT_TRUE(ui_->waitGone("fastestRow"));
}

// Without a mouse: Tab reaches the power button, the location and the cards
// in that order, each with a visible ring; Enter opens the chooser, Escape
// closes it; the controls carry names a screen reader reads.
TEST_F(HomeTest, K2_KeyboardReachesTheHomeControls) {
  ui_->settle();
  // Key events and activeFocusItem mean something only while the window is active.
  window_->requestActivate();
  ASSERT_TRUE(QTest::qWaitForWindowActive(window_));
  QStringList order;
  // Sixteen presses for four controls leave room for other stops in the focus chain. A control is
  // noted only on its first visit, so going round twice does no harm.
  for (int i = 0; i < 16 && order.size() < 4; ++i) {
    QTest::keyClick(window_, Qt::Key_Tab);
    QQuickItem* focused = window_->activeFocusItem();
    const QString name = focused ? focused->objectName() : QString();
    if (QStringList{"powerButton", "locationButton", "trafficCard", "routeCard"}.contains(name) &&
        !order.contains(name))
      order << name;
    if (name == "powerButton") {
      EXPECT_TRUE(ui_->now("powerFocusRing")) << "a visible ring around the focused button";
      shot("home-keyboard-focus.png");
    }
  }
  // The cycle, from wherever the focus started.
  if (order.contains("powerButton")) {
    while (order.first() != "powerButton") order.append(order.takeFirst());
  }
  // Tabbing may have begun anywhere: a visit order of trafficCard, routeCard, powerButton,
  // locationButton has been turned by two places to match. If the power button was never reached
  // nothing is turned, and the comparison fails with the list printed.
  EXPECT_EQ(order, (QStringList{"powerButton", "locationButton", "trafficCard", "routeCard"}))
      << order.join(",").toStdString();
  QQuickItem* location = ui_->now("locationButton");
  ASSERT_TRUE(location);
  // Gives the focus the way Tab would, so the control behaves as it does for a keyboard user.
  location->forceActiveFocus(Qt::TabFocusReason);
  QTest::keyClick(window_, Qt::Key_Return);
  ASSERT_TRUE(ui_->waitFor("fastestRow", 5000)) << "Enter opens the chooser";
  ui_->settle();
  // Noted before Escape moves the focus; it serves only the failure message.
  QQuickItem* focused = window_->activeFocusItem();
  QTest::keyClick(window_, Qt::Key_Escape);
  EXPECT_TRUE(ui_->waitGone("fastestRow"))
      << "Escape closes it; focus was on " << (focused ? focused->metaObject()->className() : "nothing")
      << " " << (focused ? focused->objectName().toStdString() : "");
  for (const char* name : {"powerButton", "locationButton", "trafficCard", "routeCard"}) {
    QQuickItem* item = ui_->now(name);
    ASSERT_TRUE(item) << name;
    auto* attached = qobject_cast<QQuickItem*>(item);
    EXPECT_FALSE(QAccessible::queryAccessibleInterface(attached) == nullptr) << name;
    QAccessibleInterface* a = QAccessible::queryAccessibleInterface(attached);
    // The test on a avoids using a null interface, which the expectation above has already
    // reported.
    EXPECT_FALSE(a && a->text(QAccessible::Name).isEmpty()) << name << " has no accessible name";
  }
}

// At the window's minimum size the home screen's parts stay apart and
// inside the window; at sizes between it and the default too.
TEST_F(HomeTest, L_HomeFitsDownToTheMinimumSize) {
  EXPECT_EQ(window_->minimumSize(), QSize(360, 560));
  // Put back at the end, so the tests after this one get the window as it was.
  const QSize before = window_->size();
  for (QSize size : {QSize(360, 560), QSize(420, 600), QSize(380, 640)}) {
    window_->resize(size);
    // A resize goes through the window system and takes effect later, so measuring straight away
    // could still see the old layout.
    ASSERT_TRUE(QTest::qWaitFor([&] { return window_->size() == size; }, 3000));
    ui_->settle();
    const QString tag = QString("%1x%2").arg(size.width()).arg(size.height());
    QList<QPair<QString, QRectF>> parts;
    for (const char* name : {"powerButton", "stateCaption", "locationButton", "trafficCard", "routeCard"}) {
      QQuickItem* item = ui_->now(name);
      ASSERT_TRUE(item) << name;
      // The items have different parents, so their rectangles are brought into scene coordinates
      // before they are compared.
      parts << qMakePair(QString(name), item->mapRectToScene(QRectF(0, 0, item->width(), item->height())));
    }
    const QRectF windowRect(0, 0, size.width(), size.height());
    for (int i = 0; i < parts.size(); ++i) {
      EXPECT_TRUE(windowRect.contains(parts[i].second)) << tag.toStdString() << " " << parts[i].first.toStdString();
      // Starting at i + 1 visits each pair once, which makes ten pairs for the five parts.
      // Rectangles that merely share an edge do not count as intersecting.
      for (int j = i + 1; j < parts.size(); ++j) {
        EXPECT_FALSE(parts[i].second.intersects(parts[j].second))
            << tag.toStdString() << " " << parts[i].first.toStdString() << " overlaps "
            << parts[j].first.toStdString();
      }
    }
    // Looks beyond the five parts named above, at the rest of the window's items.
    const QStringList outside = zv::test::itemsOutside(window_);
    EXPECT_TRUE(outside.isEmpty()) << tag.toStdString() << ": " << outside.join("\n").toStdString();
    shot("home-" + tag + ".png");
  }
  window_->resize(before);
  ui_->settle();
}

// Closing the window keeps its size and place for the next start; a place
// on no screen now is not given back.
TEST_F(HomeTest, M_SizeAndPlaceKeptWhenTheWindowCloses) {
  // Closes the window the whole fixture shares, so this has to stay the last of its tests.
  window_->setGeometry(QRect(30, 40, 400, 700));
  ASSERT_TRUE(QTest::qWaitFor([&] { return window_->size() == QSize(400, 700); }, 3000));
  // Read back from the window, as the window system may have put it somewhere other than asked.
  // The saved value has to match the real one.
  const QRect now = window_->geometry();
  window_->close();
  EXPECT_EQ(zv::ui::Shell::instance()->savedGeometry(), now);
  EXPECT_EQ(setup_->prefs->getInt("window.width"), std::optional<qint64>(400));
  // No screen reaches to 90000, so the size is kept and the position replaced. Only the new upper
  // left corner has to lie on the primary screen.
  zv::ui::Shell::instance()->saveGeometry(QRect(90000, 90000, 400, 700));
  const QRect elsewhere = zv::ui::Shell::instance()->savedGeometry();
  EXPECT_EQ(elsewhere.size(), QSize(400, 700));
  EXPECT_TRUE(QGuiApplication::primaryScreen()->availableGeometry().contains(elsewhere.topLeft()));
}

// The text uses the smallest delay among a server's endpoints, so 9999, 140 and 85 give "85 ms".
// From 2500 up, and for a server without endpoints, it is empty.
TEST(ServerListRules, DelayTextAndColour) {
  struct Case {
    std::vector<int64_t> delays;
    QString text;
  } cases[] = {{{85}, "85 ms"},     {{9999, 140, 85}, "85 ms"},
               {{2499}, "2499 ms"}, {{2500}, ""},
               {{9999}, ""},        {{}, ""}};
  for (const auto& c : cases) {
    zv::model::Server s;
    for (int64_t d : c.delays) {
      zv::model::ServerMeta m;
      m.delay = d;
      s.meta.push_back(m);
    }
    EXPECT_EQ(zv::ui::ServerListController::getDelayString(s), c.text);
  }
  using zv::ui::ServerListController;
  // Each pair straddles a limit: 99 and 100 for green to amber, 299 and 300 for amber to red. 2499
  // is the largest delay that still gets a figure.
  EXPECT_EQ(ServerListController::getColorFromDelay(99), QColor(0xFF4CAF50));
  EXPECT_EQ(ServerListController::getColorFromDelay(100), QColor(0xFFF57F17));
  EXPECT_EQ(ServerListController::getColorFromDelay(299), QColor(0xFFF57F17));
  EXPECT_EQ(ServerListController::getColorFromDelay(300), QColor(0xFFF44336));
  EXPECT_EQ(ServerListController::getColorFromDelay(2499), QColor(0xFFF44336));
}

}  // namespace

// A main of its own is needed because the application object must exist before any window or event
// loop. It also has to outlive RUN_ALL_TESTS, which includes the suite's teardown.
int main(int argc, char** argv) {
  QGuiApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
