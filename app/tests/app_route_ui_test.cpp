// The per-program routing page in the app's real window under Xvfb: the
// applications come from XDG data folders the test writes (one entry hiding
// another, hidden entries, a program not on PATH), one is picked, one program
// is typed in, the modes are switched, and each connection's start request,
// as the testbed's fake local service receives it, carries the choice.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QQmlApplicationEngine>
#include <QQmlExtensionPlugin>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>

#include "core/global.h"
#include "core/prefs.h"
#include "core/route_setting.h"
#include "fake_world.h"
#include "ui/app_setup.h"
#include "ui/home_controller.h"
#include "ui/shell.h"
#include "vpn/vpn_controller_desktop.h"
#include "window_driver.h"

// Refers to the statically linked QML plugin by name, so that the linker keeps it and the engine
// can find its types.
Q_IMPORT_QML_PLUGIN(ZorvikPlugin)

namespace {

using zv::model::Json;

// Creates the missing parent folders first. The ASSERT leaves only this helper: a failed open
// marks the test as failed, but the caller carries on.
void writeFile(const QString& path, const QByteArray& text, bool executable = false) {
  QDir().mkpath(QFileInfo(path).absolutePath());
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly)) << path.toStdString();
  f.write(text);
  f.close();
  if (executable) f.setPermissions(f.permissions() | QFile::ExeOwner | QFile::ExeUser);
}

// Answers every latency probe at once (the backend names it as every
// server's endpoint), so the servers count as reachable.
class ProbeResponder : public QObject {
 public:
  ProbeResponder() {
    // Port 0 lets the system pick a free port, so address() has a meaning only after this call.
    server_.listen(QHostAddress::LocalHost, 0);
    connect(&server_, &QTcpServer::newConnection, this, [this] {
      // Empties the queue of waiting connections; nextPendingConnection returns null when none is
      // left.
      while (QTcpSocket* s = server_.nextPendingConnection()) {
        connect(s, &QTcpSocket::readyRead, s, [s] {
          // The content does not matter: a probe measures the time to the first answer, so two
          // bytes are enough.
          s->readAll();
          s->write("ok");
        });
        // Freed from the event loop, because the socket is still sending this signal when the
        // handler runs.
        connect(s, &QTcpSocket::disconnected, s, &QObject::deleteLater);
      }
    });
  }
  QString address() const { return "127.0.0.1:" + QString::number(server_.serverPort()); }

 private:
  QTcpServer server_;
};

// The folders: a user data folder and a system one, a bin folder first on PATH.
struct Xdg {
  // Removes the whole tree when destroyed, so this object must outlive the app that reads from it.
  QTemporaryDir dir;
  QString bin() const { return dir.path() + "/bin"; }
  QString user() const { return dir.path() + "/home-share"; }
  QString system() const { return dir.path() + "/system-share"; }

  // Writes six desktop entries, of which the picker should show two: the user's browser and the
  // editor. Each of the other four has its own reason to be left out.
  void write() {
    // The space in "zv editor" is why its Exec line below has to quote the path.
    for (const char* p : {"zvbrowser", "zv editor", "zvhidden", "zvtool"})
      writeFile(bin() + "/" + p, "#!/bin/sh\nexit 0\n", true);
    // The two icons lie in different kinds of place, a sized theme folder and the plain pixmaps
    // folder, and differ in colour so that they can be told apart in the screenshot.
    QImage icon(48, 48, QImage::Format_ARGB32);
    icon.fill(QColor(0xE5, 0x39, 0x35));
    QDir().mkpath(user() + "/icons/hicolor/48x48/apps");
    ASSERT_TRUE(icon.save(user() + "/icons/hicolor/48x48/apps/zvbrowser.png"));
    icon.fill(QColor(0x43, 0xA0, 0x47));
    QDir().mkpath(system() + "/pixmaps");
    ASSERT_TRUE(icon.save(system() + "/pixmaps/zveditor.png"));

    // The test expects the zh_CN name in the picker, and the program as a full path found through
    // PATH, without the %u placeholder.
    writeFile(user() + "/applications/zvbrowser.desktop",
              "[Desktop Entry]\nType=Application\nName=Browser\nName[zh_CN]=浏览器\nIcon=zvbrowser\n"
              "Exec=zvbrowser %u\n");
    // The same entry name in a later folder is hidden by the user's.
    writeFile(system() + "/applications/zvbrowser.desktop",
              "[Desktop Entry]\nType=Application\nName=Old Browser\nExec=zvtool\n");
    // Combines a subfolder, a quoted full path with a space, a plain argument and a placeholder in
    // one entry.
    writeFile(system() + "/applications/tools/zveditor.desktop",
              ("[Desktop Entry]\nType=Application\nName=Editor\nIcon=zveditor\nExec=\"" + bin() +
               "/zv editor\" --new %F\n")
                  .toUtf8());
    // The program exists and is executable, so NoDisplay is what must keep this entry out.
    writeFile(system() + "/applications/zvhidden.desktop",
              "[Desktop Entry]\nType=Application\nName=Hidden\nNoDisplay=true\nExec=zvhidden\n");
    // A complete entry except that its program is in no PATH folder.
    writeFile(system() + "/applications/zvgone.desktop",
              "[Desktop Entry]\nType=Application\nName=Gone\nExec=zv-no-such-program\n");
    // A link names a site and has no program to route.
    writeFile(system() + "/applications/zvlink.desktop",
              "[Desktop Entry]\nType=Link\nName=Site\nURL=https://a.test/\n");
  }
};

class AppRouteUi : public ::testing::Test {
 protected:
  // Runs once, in a fixed order: folders and environment first, then the responder, the backend
  // that is given its address, the service, the settings that name the service's ports, and the
  // app last.
  static void SetUpTestSuite() {
    xdg_ = new Xdg;
    xdg_->write();
    qputenv("XDG_DATA_HOME", xdg_->user().toUtf8());
    qputenv("XDG_DATA_DIRS", xdg_->system().toUtf8());
    // The test's folder goes in front so that its programs win over others of the same name; the
    // old entries stay for everything else.
    qputenv("PATH", (xdg_->bin() + ":" + qEnvironmentVariable("PATH")).toUtf8());

    responder_ = new ProbeResponder;
    world_ = new zv::test::FakeWorld;
    ASSERT_TRUE(world_->start(false));
    ASSERT_TRUE(world_->backend.start("zorvik-backend", {"--port", "0", "--relay", responder_->address()}));
    service_ = new zv::test::FakeProcess;
    ASSERT_TRUE(service_->start("zorvik-fake-service", {"--port", "0", "--control-port", "0"}));
    // The service was started with port 0 for its control port too, so the number has to be asked
    // for.
    const int controlPort = serviceHook("GET", "control")["port"].get<int>();
    QString settings = world_->writeSettings();
    {
      // Appended before setupApp is given the file. The block closes it, which makes sure that the
      // text is written out by then.
      QFile conf(settings);
      ASSERT_TRUE(conf.open(QIODevice::Append));
      conf.write(QString("\n[vpn]\nservice_url=%1\ncontrol_port=%2\n").arg(service_->base()).arg(controlPort).toUtf8());
    }
    {
      // The cookie is stored and synced before the app is set up, so the app starts out signed in
      // and the test needs no login steps.
      zv::app::Prefs prefs(world_->prefsFile());
      prefs.setString("cookie", world_->demoCookie());
      prefs.sync();
    }
    // Taken by reference: the assignments must change the controller's shared timings, not a copy,
    // and do so before the window is loaded.
    auto& t = zv::ui::HomeController::timings();
    t.pollMs = 40;
    t.reconnectPollMs = 20;
    t.restartPauseMs = 100;
    setup_ = new zv::ui::AppSetup(zv::ui::setupApp(settings));
    ASSERT_TRUE(setup_->error.isEmpty()) << setup_->error.toStdString();
    // The instance takes its service address from the deployment settings on first use, so this
    // call belongs after setupApp.
    zv::app::VPNControllerDesktop::instance().setInstallCheckInterval(std::chrono::milliseconds(5));
    engine_ = new QQmlApplicationEngine;
    ASSERT_TRUE(zv::ui::loadMainWindow(*engine_));
    window_ = qobject_cast<QQuickWindow*>(engine_->rootObjects().first());
    ASSERT_TRUE(window_);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window_));
    ui_ = new zv::test::WindowDriver(window_);
    // Collects messages for the whole suite and is not emptied in between, so contains() also
    // finds texts from earlier steps.
    QObject::connect(zv::ui::Shell::instance(), &zv::ui::Shell::snack,
                     [](const QString& text, int) { snacks_ << text; });
  }
  // Users go before what they use: the driver and the window, then the app's setup, then the
  // fakes, and the folders last. The wait lets events left over from the engine run while the
  // setup still exists.
  static void TearDownTestSuite() {
    delete ui_;
    delete engine_;
    QTest::qWait(100);
    delete setup_;
    delete service_;
    delete world_;
    delete responder_;
    delete xdg_;
  }

  // Hooks live under their own path beside the ones the app calls. A null body sends no bytes,
  // while Json::object() sends {}.
  static Json serviceHook(const char* method, const char* hook, const Json& body = Json()) {
    return zv::test::httpJson(method, service_->base() + "/__testbed/" + hook,
                              body.is_null() ? QByteArray() : QByteArray::fromStdString(body.dump()));
  }
  // Records a failure but still returns null, because ASSERT cannot be used in a function that
  // returns a value. Callers that cannot go on without the item wrap the call in ASSERT_TRUE.
  QQuickItem* need(const QString& name, int ms = 15000) {
    QQuickItem* item = ui_->waitFor(name, ms);
    EXPECT_TRUE(item) << name.toStdString();
    return item;
  }
  // Gives an empty text for an item that is not there, so wait conditions can call it while pages
  // change.
  QString text(const QString& name) {
    QQuickItem* item = ui_->now(name);
    return item ? item->property("text").toString() : QString();
  }
  void shot(const QString& name) {
    QString path = zv::test::screenshotDir() + "/" + name;
    EXPECT_TRUE(window_->grabWindow().save(path)) << path.toStdString();
    // Pictures are in device pixels: a 400 x 800 window at ratio 2 must give 800 x 1600.
    zv::test::expectPicture(path, window_->size() * window_->devicePixelRatio());
  }
  void back() {
    ui_->click(need("backButton"));
    ui_->settle();
  }
  void tab(int index) {
    // A message at the bottom covers the tab bar until it goes.
    EXPECT_TRUE(ui_->waitGone("snackText", 15000));
    ui_->click(need("tab" + QString::number(index)));
    ui_->settle();
  }
  // A missing row reads as off too, so a check that one mode is off says more next to a check that
  // another is on.
  bool on(const char* name) {
    QQuickItem* row = ui_->now(name);
    return row && row->property("on").toBool();
  }
  // Reads the page's controller instead of the visible labels, since the labels show names and the
  // request carries full paths. Empty when the page is not open.
  QStringList chosenPrograms() {
    QStringList out;
    QObject* page = ui_->now("appRoutePage");
    auto* ctl = page ? page->findChild<QObject*>("appRouteController") : nullptr;
    if (!ctl) return out;
    for (const QVariant& v : ctl->property("chosen").toList()) out << v.toMap()["program"].toString();
    return out;
  }
  // Connects from the home tab and returns the start request the service got;
  // disconnects again.
  Json connectOnce(const QString& picture) {
    tab(0);
    serviceHook("POST", "reset", Json::object());
    serviceHook("POST", "mode", {{"outcome", "connect"}, {"connect_ms", 100}});
    ui_->click(need("powerCircle"));
    // Waiting this way keeps the event loop running, which the app needs in order to connect at
    // all.
    EXPECT_TRUE(QTest::qWaitFor([&] { return text("stateCaption") == "已连接"; }, 20000)) << text("stateCaption").toStdString();
    Json start;
    // The last /start wins if there are several; with none, the result stays null.
    for (const auto& r : serviceHook("GET", "requests"))
      if (r["path"] == "/start") start = r["body"];
    // Taken before the second click, while the window still shows the connected state.
    if (!picture.isEmpty()) {
      ui_->settle();
      shot(picture);
    }
    // The same circle now disconnects. Waiting for the idle caption leaves the app ready for the
    // next call, whose first click must connect again.
    ui_->click(need("powerCircle"));
    EXPECT_TRUE(QTest::qWaitFor([&] { return text("stateCaption") == "选择服务器"; }, 20000))
        << text("stateCaption").toStdString();
    return start;
  }
  // Goes two pages deep, so callers leave with two back() calls.
  void openPage() {
    tab(2);
    ui_->click(need("routeSettingsRow"));
    ASSERT_TRUE(need("proxySettingPage"));
    ui_->settle();
    ui_->click(need("appRouteRow"));
    ASSERT_TRUE(need("appRoutePage"));
    ui_->settle();
  }

  // Static because the suite's set-up is static and the fixture object is created anew for each
  // test.
  static inline Xdg* xdg_ = nullptr;
  static inline ProbeResponder* responder_ = nullptr;
  static inline zv::test::FakeWorld* world_ = nullptr;
  static inline zv::test::FakeProcess* service_ = nullptr;
  static inline zv::ui::AppSetup* setup_ = nullptr;
  static inline QQmlApplicationEngine* engine_ = nullptr;
  static inline QQuickWindow* window_ = nullptr;
  static inline zv::test::WindowDriver* ui_ = nullptr;
  static inline QStringList snacks_;
};

// One long test, since each step builds on the state left by the one before: off, bypass with two
// programs, only with one, then off again, with a connection made in each of the four.
TEST_F(AppRouteUi, PickTypeSwitchAndConnect) {
  ASSERT_TRUE(ui_->waitFor("HomeTab", 20000)) << "the main window did not come";
  // Off at first: the request has no per-program member.
  // The probes after sign-in have measured the endpoints.
  ASSERT_TRUE(QTest::qWaitFor(
      [] { return zv::app::Global::servers && (*zv::app::Global::servers)[0].getDelay() < 2500; }, 15000));
  // Needs a measured endpoint: without one buildStartRequest fails and no /start reaches the
  // service.
  Json start = connectOnce("");
  ASSERT_TRUE(start.is_object());
  EXPECT_FALSE(start["settings"].contains("appRoute")) << start.dump();

  tab(2);
  ui_->click(need("routeSettingsRow"));
  ASSERT_TRUE(need("proxySettingPage"));
  ui_->settle();
  EXPECT_EQ(zv::test::findVisibleItem(need("appRouteRow"), "trailingText")->property("text").toString(), "关闭");
  ui_->click(need("appRouteRow"));
  ASSERT_TRUE(need("appRoutePage"));
  ui_->settle();
  EXPECT_TRUE(on("appRouteOff"));
  EXPECT_TRUE(ui_->now("appRouteEmpty"));

  // The picker lists the shown entries only: the user's browser (hiding the
  // system entry of that name), the editor from a subfolder.
  ui_->click(need("pickInstalledButton"));
  ASSERT_TRUE(need("installedList", 3000));
  ui_->settle();
  ASSERT_TRUE(need("installed:浏览器", 3000));
  ASSERT_TRUE(ui_->now("installed:Editor"));
  for (const char* gone : {"installed:Old Browser", "installed:Hidden", "installed:Gone", "installed:Site"})
    EXPECT_FALSE(ui_->now(gone)) << gone;
  auto* list = ui_->now("installedList");
  ASSERT_TRUE(list);
  // The exact count also catches an unwanted entry whose name is not among those checked above.
  EXPECT_EQ(list->property("count").toInt(), 2);
  shot("app-route-picker.png");
  ui_->click(ui_->now("installed:浏览器"));
  EXPECT_TRUE(ui_->waitGone("installedList", 3000));
  ui_->settle();
  ASSERT_TRUE(need("chosen:浏览器", 3000));
  // The entry says just "zvbrowser"; what is stored is the full path in the test's bin folder.
  EXPECT_EQ(chosenPrograms(), QStringList{xdg_->bin() + "/zvbrowser"});

  // A name not on PATH is refused with a message; a full path is taken.
  ui_->click(need("programPathField"));
  ui_->typeText("zv-no-such-program");
  ui_->click(need("addPathButton"));
  EXPECT_TRUE(QTest::qWaitFor([] { return snacks_.contains("找不到该程序，请输入程序的完整路径"); }, 3000));
  // Still only the browser: the refused name was not added.
  EXPECT_EQ(chosenPrograms().size(), 1);
  ui_->click(need("programPathField"));
  // Selects whatever the field still holds, so that the new path replaces it instead of being
  // joined to it.
  QTest::keyClick(window_, Qt::Key_A, Qt::ControlModifier);
  ui_->typeText(xdg_->bin() + "/zvtool");
  // Return must add the program just as the button does, and an accepted path empties the field.
  QTest::keyClick(window_, Qt::Key_Return);
  ASSERT_TRUE(need("chosen:zvtool", 3000));
  EXPECT_EQ(text("programPathField"), "");
  // The picked application no longer shows in the picker.
  ui_->click(need("pickInstalledButton"));
  ASSERT_TRUE(need("installed:Editor", 3000));
  EXPECT_FALSE(ui_->now("installed:浏览器"));
  ui_->click(need("pickCancel"));
  EXPECT_TRUE(ui_->waitGone("installedList", 3000));

  ui_->click(need("appRouteBypass"));
  EXPECT_TRUE(on("appRouteBypass"));
  EXPECT_FALSE(on("appRouteOff"));
  ui_->settle();
  shot("app-route-bypass.png");
  // The mode is in the preferences right after the click, before the save button is used.
  EXPECT_EQ(setup_->prefs->getString("route.app_mode"), std::optional<QString>("bypass"));
  back();
  EXPECT_EQ(zv::test::findVisibleItem(need("appRouteRow"), "trailingText")->property("text").toString(),
            "以下应用不走VPN");
  // The route page was opened before the change; saving it keeps the change.
  ui_->click(need("saveButton"));
  EXPECT_TRUE(QTest::qWaitFor([] { return snacks_.contains("保存成功，重连VPN生效"); }, 5000));
  EXPECT_EQ(setup_->prefs->getString("route.app_mode"), std::optional<QString>("bypass"));
  back();
  // What the next start of the app reads back.
  {
    zv::app::RouteSetting stored(setup_->prefs.get());
    EXPECT_EQ(stored.appRouteMode.toStdString(), "bypass");
    // The order is that of adding: the picked browser, then the typed tool.
    EXPECT_EQ(stored.appRouteApps.join('|').toStdString(),
              (xdg_->bin() + "/zvbrowser|" + xdg_->bin() + "/zvtool").toStdString());
  }

  // JSON arrays compare element by element, so the programs' order in the request is checked as
  // well.
  const Json bypass = {{"mode", "bypass"},
                       {"apps", {(xdg_->bin() + "/zvbrowser").toStdString(), (xdg_->bin() + "/zvtool").toStdString()}}};
  start = connectOnce("app-route-connected.png");
  EXPECT_EQ(start["settings"]["appRoute"], bypass) << start.dump();

  // Only mode, with the typed program removed.
  openPage();
  // A typed program goes by its file name here, a picked one by its entry's name.
  ui_->click(need("remove:zvtool"));
  EXPECT_TRUE(ui_->waitGone("chosen:zvtool", 3000));
  ui_->click(need("appRouteOnly"));
  EXPECT_TRUE(on("appRouteOnly"));
  EXPECT_FALSE(on("appRouteBypass"));
  ui_->settle();
  shot("app-route-only.png");
  back();
  back();
  start = connectOnce("");
  EXPECT_EQ(start["settings"]["appRoute"],
            Json({{"mode", "only"}, {"apps", {(xdg_->bin() + "/zvbrowser").toStdString()}}}))
      << start.dump();

  // Off again: the list is kept but not sent.
  openPage();
  ui_->click(need("appRouteOff"));
  EXPECT_TRUE(on("appRouteOff"));
  EXPECT_TRUE(ui_->now("chosen:浏览器"));
  back();
  back();
  start = connectOnce("");
  EXPECT_FALSE(start["settings"].contains("appRoute")) << start.dump();
  // The browser stays in the settings although the request left it out, so turning a mode on again
  // would not need a new pick.
  EXPECT_EQ(zv::app::RouteSetting::getInstance().appRouteApps, QStringList{xdg_->bin() + "/zvbrowser"});
}

}  // namespace

int main(int argc, char** argv) {
  // Declared before the application and so removed after it is gone. A fresh folder keeps cached
  // files of earlier runs out of this one.
  QTemporaryDir cache;
  qputenv("XDG_CACHE_HOME", cache.path().toUtf8());
  zv::ui::prepareApplication();
  QGuiApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  // The suite's tear-down runs inside this call, while the application object still exists, as the
  // window and its engine need.
  return RUN_ALL_TESTS();
}
