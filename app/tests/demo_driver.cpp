// zorvikvpn-demo: the real app, driven as a user would drive it, for the
// end-to-end demo and its test. It signs in (or takes the stored session),
// presses the power button, waits for "已连接", fetches a file through the
// machine's own network (so through the adapter) and compares it byte for
// byte, watches the traffic card grow, pictures the connected screen and the
// server list, switches location while connected, and disconnects; with
// --kill-core it also kills the core under the service and checks that the
// screen leaves "已连接" and that a crash log was kept. Every step prints one
// line; the exit status is 0 only when every step held.
#include <QCommandLineParser>
#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QProcess>
#include <QQmlApplicationEngine>
#include <QQmlExtensionPlugin>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>
#include <signal.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>

#include "core/prefs.h"
#include "ui/app_setup.h"
#include "window_driver.h"

Q_IMPORT_QML_PLUGIN(ZorvikPlugin)

namespace {

struct Options {
  QString settings, email, password, fetchUrl, expectFile, shots, crashDir;
  bool keepOpen = false, killCore = false;
};

// The namespace a /proc/PID/ns/net link names ("net:[inode]").
QByteArray netns(const QByteArray& link) {
  char buf[64];
  ssize_t n = ::readlink(link.constData(), buf, sizeof buf);
  return n > 0 ? QByteArray(buf, int(n)) : QByteArray();
}

class Demo {
 public:
  Demo(QQuickWindow* window, Options opt) : w_(window), ui_(window), opt_(std::move(opt)) {}

  bool run() {
    return step("main window or introduction", [&] { return signIn(); }) &&
           step("connect with the power button: \"已连接\"", [&] { return connect(); }) &&
           step("picture of the connected home screen", [&] { return shot("demo-home-connected"); }) &&
           step("download through the adapter, byte for byte", [&] { return fetch(); }) &&
           step("traffic card counts the download", [&] { return trafficGrew(); }) &&
           step("server list with latencies", [&] { return serverList(); }) &&
           step("another location while connected: reconnect", [&] { return switchLocation(); }) &&
           (!opt_.killCore || step("core killed: the screen leaves \"已连接\", crash log kept",
                                   [&] { return killCore(); })) &&
           step("disconnect with the power button: \"选择服务器\"", [&] { return disconnect(); }) &&
           step("adapter routes gone", [&] { return routesGone(); });
  }

 private:
  template <class F>
  bool step(const char* what, F&& f) {
    QElapsedTimer t;
    t.start();
    std::printf("demo: %s ...\n", what);
    std::fflush(stdout);
    bool ok = f();
    std::printf("demo: %s: %s (%lld ms)%s%s\n", what, ok ? "ok" : "FAILED", (long long)t.elapsed(),
                why_.isEmpty() ? "" : " - ", qPrintable(why_));
    std::fflush(stdout);
    why_.clear();
    return ok;
  }
  bool fail(const QString& why) {
    why_ = why;
    return false;
  }

  QString text(const char* name) {
    QQuickItem* item = ui_.now(name);
    return item ? item->property("text").toString() : QString();
  }
  bool waitCaption(const QString& want, int ms) {
    if (QTest::qWaitFor([&] { return text("stateCaption") == want; }, ms)) return true;
    return fail("caption is \"" + text("stateCaption") + "\"");
  }

  bool signIn() {
    QQuickItem* first = nullptr;
    (void)QTest::qWaitFor([&] { return (first = ui_.now("HomeTab")) || (first = ui_.now("onBoardingPage")); },
                    60000);
    if (!first) return fail("neither the introduction nor the main window came");
    if (first->objectName() == "HomeTab") return true;
    // The introduction fades in; a press during the change of screens is lost.
    QQuickItem* login = nullptr;
    for (int i = 0; i < 3 && !login; ++i) {
      ui_.settle();
      ui_.click(ui_.waitFor("loginButton"));
      login = ui_.waitFor("loginPage", 5000);
    }
    if (!login) return fail("no login page");
    ui_.settle();
    ui_.click(ui_.waitFor("emailField"));
    ui_.typeText(opt_.email);
    ui_.click(ui_.waitFor("passwordField"));
    ui_.typeText(opt_.password);
    ui_.click(ui_.waitFor("submitButton"));
    if (!ui_.waitFor("HomeTab", 30000)) return fail("sign-in did not reach the main window");
    return true;
  }

  bool connect() {
    // The latency probes of the server list run after sign-in; give them a moment
    // so the start request orders the endpoints by measured delay.
    QTest::qWait(1500);
    ui_.click(ui_.waitFor("powerButton"));
    return waitCaption("已连接", 60000);
  }

  bool shot(const QString& name) {
    if (opt_.shots.isEmpty()) return true;
    QDir().mkpath(opt_.shots);
    QTest::qWait(700);  // animations settle
    QString path = opt_.shots + "/" + name + ".png";
    if (!w_->grabWindow().save(path)) return fail("cannot save " + path);
    std::printf("demo:   saved %s\n", qPrintable(path));
    return true;
  }

  bool fetch() {
    trafficBefore_ = text("trafficCardValue");
    QFile want(opt_.expectFile);
    if (!want.open(QIODevice::ReadOnly)) return fail("cannot read " + opt_.expectFile);
    QByteArray expected = want.readAll();
    QProcess curl;
    curl.start("curl", {"-sS", "--max-time", "60", "-o", "-", opt_.fetchUrl});
    if (!curl.waitForStarted(5000)) return fail("curl did not start");
    QByteArray got;
    QElapsedTimer t;
    t.start();
    // Read while waiting: the event loop keeps the window (and its polls) alive.
    while (curl.state() != QProcess::NotRunning && t.elapsed() < 70000) {
      QTest::qWait(20);
      got += curl.readAllStandardOutput();
    }
    got += curl.readAllStandardOutput();
    if (curl.state() != QProcess::NotRunning) {
      curl.kill();
      curl.waitForFinished(2000);
      return fail("curl did not finish");
    }
    if (curl.exitCode() != 0) return fail("curl: " + QString::fromUtf8(curl.readAllStandardError()));
    if (got != expected)
      return fail(QString("%1 bytes received, %2 expected, contents differ").arg(got.size()).arg(expected.size()));
    std::printf("demo:   %lld bytes, sha256 %s\n", (long long)got.size(),
                QCryptographicHash::hash(got, QCryptographicHash::Sha256).toHex().left(16).constData());
    return true;
  }

  bool trafficGrew() {
    if (QTest::qWaitFor([&] { return text("trafficCardValue") != trafficBefore_; }, 8000)) {
      std::printf("demo:   traffic card %s -> %s\n", qPrintable(trafficBefore_), qPrintable(text("trafficCardValue")));
      return true;
    }
    return fail("traffic card stayed at " + trafficBefore_);
  }

  QList<QQuickItem*> serverRows() {
    QQuickItem* root = w_->contentItem();
    while (root->parentItem()) root = root->parentItem();  // the sheet lives in the overlay
    QList<QQuickItem*> rows, queue{root};
    while (!queue.isEmpty()) {
      QQuickItem* item = queue.takeFirst();
      if (item->objectName().startsWith("serverRow_") && item->isVisible()) rows << item;
      queue.append(item->childItems());
    }
    return rows;
  }

  bool serverList() {
    ui_.click(ui_.waitFor("locationButton"));
    if (!ui_.waitFor("serverList")) return fail("the server sheet did not open");
    if (!QTest::qWaitFor([&] { return !serverRows().isEmpty(); }, 10000)) return fail("no server rows");
    // Delays appear as the probes end (the list redraws every 300 ms).
    (void)QTest::qWaitFor([&] { return !text("delayText").isEmpty(); }, 6000);
    if (!shot("demo-server-list")) return false;
    std::printf("demo:   %lld servers listed, first delay \"%s\"\n", (long long)serverRows().size(),
                qPrintable(text("delayText")));
    ui_.click(ui_.waitFor("closeSheetButton"));
    ui_.waitGone("serverList");
    return true;
  }

  bool switchLocation() {
    QString before = text("locationText");
    ui_.click(ui_.waitFor("locationButton"));
    if (!ui_.waitFor("serverList")) return fail("the server sheet did not open");
    QList<QQuickItem*> rows;
    (void)QTest::qWaitFor([&] { return !(rows = serverRows()).isEmpty(); }, 10000);
    QQuickItem* other = nullptr;
    for (QQuickItem* r : rows) {
      if (!r->property("city").toString().isEmpty() && r->property("city").toString() == before) continue;
      other = r;
      if (rows.size() > 1 && r != rows.first()) break;
    }
    if (!other) return fail("no row to choose");
    ui_.click(other);
    ui_.waitGone("serverList");
    // The reconnect shows the stop first, then the new start.
    if (!QTest::qWaitFor([&] { return text("stateCaption") != "已连接"; }, 10000))
      return fail("the tunnel was not restarted");
    if (!waitCaption("已连接", 60000)) return false;
    std::printf("demo:   location %s -> %s\n", qPrintable(before), qPrintable(text("locationText")));
    return true;
  }

  bool killCore() {
    QStringList before = QDir(opt_.crashDir).entryList(QDir::Files);
    // Only the core of this network namespace: other cores on the machine
    // (tests running beside this one) are none of ours.
    const QByteArray ownNet = netns("/proc/self/ns/net");
    int killed = 0;
    for (const QString& pid : QDir("/proc").entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
      bool numeric = false;
      const qint64 n = pid.toLongLong(&numeric);
      if (!numeric) continue;
      QFile comm("/proc/" + pid + "/comm");
      if (!comm.open(QIODevice::ReadOnly) || comm.readAll().trimmed() != "zorviktun") continue;
      if (netns(QString("/proc/" + pid + "/ns/net").toLocal8Bit()) != ownNet) continue;
      if (::kill(pid_t(n), SIGKILL) == 0) ++killed;
    }
    if (killed == 0) return fail("no core to kill");
    // The screen reads the core only when the window becomes active again or
    // the button is pressed; the traffic refresh keeps reading the counters.
    // A press shows what the core says now: not connected.
    if (!QTest::qWaitFor([&] { return QDir(opt_.crashDir).entryList(QDir::Files).size() > before.size(); }, 10000))
      return fail("no crash log in " + opt_.crashDir);
    // The screen reads the core again when the window becomes active again.
    w_->hide();
    QTest::qWait(300);
    w_->show();
    w_->requestActivate();
    bool left = QTest::qWaitFor([&] { return text("stateCaption") != "已连接"; }, 5000);
    if (left) {
      std::printf("demo:   caption \"%s\" once the window is active again, crash log kept\n",
                  qPrintable(text("stateCaption")));
      ui_.click(ui_.waitFor("powerButton"));
    } else {
      // No window manager to hand the focus back: a press reads the core
      // afresh (nothing runs, so it starts a new connection).
      ui_.click(ui_.waitFor("powerButton"));
      if (!QTest::qWaitFor([&] { return text("stateCaption") != "已连接"; }, 5000))
        return fail("still \"已连接\" after the core was killed");
      std::printf("demo:   a press after the kill reads \"%s\", crash log kept\n", qPrintable(text("stateCaption")));
    }
    // Connected again, so the disconnect step below has a tunnel to stop.
    return waitCaption("已连接", 60000);
  }

  bool disconnect() {
    ui_.click(ui_.waitFor("powerButton"));
    return waitCaption("选择服务器", 20000);
  }

  bool routesGone() {
    QString routes;
    bool gone = QTest::qWaitFor(
        [&] {
          QProcess ip;
          ip.start("ip", {"route"});
          ip.waitForFinished(3000);
          routes = QString::fromUtf8(ip.readAllStandardOutput());
          return !routes.contains("0.0.0.0/1") && !routes.contains("128.0.0.0/1");
        },
        10000);
    return gone ? true : fail("routes left: " + routes.simplified());
  }

  QQuickWindow* w_;
  zv::test::WindowDriver ui_;
  Options opt_;
  QString why_, trafficBefore_;
};

}  // namespace

int main(int argc, char** argv) {
  QGuiApplication app(argc, argv);
  QCommandLineParser p;
  p.addHelpOption();
  p.addOptions({{"settings", "The app's deployment settings file.", "file"},
                {"email", "Account to sign in with.", "email", "demo@zorvik.test"},
                {"password", "Its password.", "password", "demo123456"},
                {"fetch", "URL to download while connected.", "url"},
                {"expect", "File the download must equal.", "file"},
                {"screenshots", "Folder for pictures.", "dir"},
                {"crash-dir", "The service's crash-log folder (with --kill-core).", "dir"},
                {"kill-core", "Kill the core while connected and check the screen and the crash log."},
                {"keep-open", "Leave the window open after the steps (until closed or interrupted)."}});
  p.process(app);
  Options opt{p.value("settings"), p.value("email"), p.value("password"), p.value("fetch"),
              p.value("expect"),   p.value("screenshots"), p.value("crash-dir"), p.isSet("keep-open"),
              p.isSet("kill-core")};
  if (opt.settings.isEmpty() || opt.fetchUrl.isEmpty() || opt.expectFile.isEmpty()) {
    std::fprintf(stderr, "zorvikvpn-demo: --settings, --fetch and --expect are required\n");
    return 2;
  }
  zv::ui::AppSetup setup = zv::ui::setupApp(opt.settings);
  if (!setup.error.isEmpty()) {
    std::fprintf(stderr, "zorvikvpn-demo: %s\n", qPrintable(setup.error));
    return 2;
  }
  QQmlApplicationEngine engine;
  if (!zv::ui::loadMainWindow(engine) || engine.rootObjects().isEmpty()) return 2;
  auto* window = qobject_cast<QQuickWindow*>(engine.rootObjects().first());
  if (!window || !QTest::qWaitForWindowExposed(window, 20000)) return 2;
  Demo demo(window, opt);
  bool ok = demo.run();
  std::printf("demo: %s\n", ok ? "every step held" : "a step failed");
  std::fflush(stdout);
  if (opt.keepOpen) {
    std::signal(SIGINT, [](int) { QCoreApplication::quit(); });
    std::signal(SIGTERM, [](int) { QCoreApplication::quit(); });
    std::printf("demo: the app stays open; close its window or press Ctrl+C to end\n");
    std::fflush(stdout);
    QObject::connect(window, &QWindow::visibleChanged, &app, [](bool v) {
      if (!v) QCoreApplication::quit();
    });
    app.exec();
  }
  return ok ? 0 : 1;
}
