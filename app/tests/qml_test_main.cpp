// Qt Quick Test entry for the screens' QML tests: the pages run against the
// real backend fake through the app's real client, bound by the app's own
// endpoint selection. QML reaches the fake's test hooks through the
// "Backend" singleton of the ZorvikTest module.
#include <qcoro/qcorotask.h>

#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUrl>
#include <QQmlEngine>
#include <QQmlExtensionPlugin>
#include <QVariantMap>
#include <QtQuickTest>

#include "core/global.h"
#include "core/prefs.h"
#include "fake_tunnel.h"
#include "fake_world.h"
#include "net/api.h"
#include "ui/app_setup.h"
#include "ui/tunnel_control.h"

Q_IMPORT_QML_PLUGIN(ZorvikPlugin)

namespace {

class TestBackend : public QObject {
  Q_OBJECT
 public:
  TestBackend(zv::test::FakeWorld* world, zv::test::FakeTunnel* tunnel)
      : world_(world), tunnel_(tunnel) {}
  // Clears armed faults and the request record.
  Q_INVOKABLE void reset() { world_->reset(); }
  // Arms a fault: {path, status, count, delay_ms, json, body, pad_bytes}.
  Q_INVOKABLE void fault(const QVariantMap& spec) {
    QByteArray text = QJsonDocument(QJsonObject::fromVariantMap(spec)).toJson();
    world_->fault(zv::model::Json::parse(text.toStdString()));
  }
  // Requests the backend saw on `path` since the last reset.
  Q_INVOKABLE int count(const QString& path) { return world_->count(path.toStdString()); }
  // The body of the last request the backend saw on `path` with `method`.
  Q_INVOKABLE QString lastBody(const QString& method, const QString& path) {
    QString body;
    for (const auto& r : world_->requests()) {
      if (r.value("path", "") == path.toStdString() && r.value("method", "") == method.toStdString())
        body = QString::fromStdString(r.value("body", std::string()));
    }
    return body;
  }
  Q_INVOKABLE QString lastTarget(const QString& path) {
    QString target;
    for (const auto& r : world_->requests()) {
      if (r.value("path", "") == path.toStdString())
        target = QString::fromStdString(r.value("target", std::string()));
    }
    return target;
  }
  // The app's session pointed at a port nothing listens on, and back.
  Q_INVOKABLE void unplug() {
    saved_ = zv::net::API::session;
    zv::net::API::session = QCoro::waitFor(
        zv::net::API::getSession("http://api.zorvik.test:" + QString::number(zv::test::freePort())));
  }
  Q_INVOKABLE void plugIn() {
    if (saved_) zv::net::API::session = saved_;
    saved_.reset();
  }
  Q_INVOKABLE bool signedIn() const { return zv::net::API::isSigned(); }
  Q_INVOKABLE void signOut() { zv::net::API::clearSession(); }

  // The backend's accounts as at start, sessions and codes forgotten.
  Q_INVOKABLE void restore() {
    zv::test::httpJson("POST", world_->backend.base() + "/__testbed/restore", "{}");
  }
  // The code last mailed to `email` ("" when none).
  Q_INVOKABLE QString mailedCode(const QString& email) {
    auto j = zv::test::httpJson("GET", world_->backend.base() + "/__testbed/code?email=" +
                                           QUrl::toPercentEncoding(email));
    return QString::fromStdString(j.value("code", std::string()));
  }
  Q_INVOKABLE bool expireCode(const QString& email) {
    QByteArray body = QJsonDocument(QJsonObject{{"email", email}}).toJson();
    auto j = zv::test::httpJson("POST", world_->backend.base() + "/__testbed/expire_code", body);
    return j.value("ok", false);
  }
  // Signs the app in through its own session.
  Q_INVOKABLE bool signIn(const QString& email, const QString& password) {
    auto code = QCoro::waitFor(zv::net::API::login(email, password));
    return code && *code == 0;
  }
  Q_INVOKABLE bool registerAccount(const QString& email, const QString& password) {
    auto code = QCoro::waitFor(zv::net::API::registerAccount(email, password));
    return code && *code == 0;
  }
  // Signs the app in to a new account without an e-mail.
  Q_INVOKABLE bool signInWithoutEmail() {
    auto s = zv::net::API::session;
    if (!s) return false;
    auto reply = QCoro::waitFor(s->post("/__testbed/device_login", zv::model::Json::object()));
    return reply.value("code", -1) == 0 && zv::net::API::isSigned();
  }
  Q_INVOKABLE bool isDebug() const { return zv::app::Global::isDebug; }
  Q_INVOKABLE void setDebug(bool on) { zv::app::Global::isDebug = on; }
  Q_INVOKABLE QString userEmail() const {
    auto u = zv::app::Global::user;
    return u ? QString::fromStdString(u->meta.email) : QString();
  }
  Q_INVOKABLE qint64 fileSize(const QString& path) const { return QFileInfo(path).size(); }
  Q_INVOKABLE void removeFile(const QString& path) const { QFile::remove(path); }
  Q_INVOKABLE QString screenshotPath(const QString& name) const {
    return zv::test::screenshotDir() + "/" + name + ".png";
  }

  // The tunnel: its status number and how its control port answers
  // ("reply", "garbage", "huge", "silent").
  Q_INVOKABLE void setTunnel(int status, const QString& mode = QStringLiteral("reply")) {
    using M = zv::test::FakeTunnel::Mode;
    tunnel_->status = status;
    tunnel_->mode = mode == "garbage" ? M::Garbage
                    : mode == "huge"  ? M::Huge
                    : mode == "silent" ? M::Silent
                                       : M::Reply;
    tunnel_->stops = 0;
    tunnel_->statusRequests = 0;
  }
  Q_INVOKABLE int tunnelStatus() const { return tunnel_->status; }
  Q_INVOKABLE int tunnelStops() const { return tunnel_->stops; }
  Q_INVOKABLE int tunnelStatusRequests() const { return tunnel_->statusRequests; }

 private:
  zv::test::FakeWorld* world_;
  zv::test::FakeTunnel* tunnel_;
  std::shared_ptr<zv::net::Session> saved_;
};

class Setup : public QObject {
  Q_OBJECT
 public slots:
  void applicationAvailable() {
    world_ = new zv::test::FakeWorld;
    if (!world_->start()) qFatal("the fakes did not start");
    setup_ = new zv::ui::AppSetup(zv::ui::setupApp(world_->writeSettings()));
    if (!setup_->error.isEmpty()) qFatal("%s", qPrintable(setup_->error));
    if (!QCoro::waitFor(zv::net::API::autoSelectAPI())) qFatal("no backend endpoint answered");
    // The account page asks this tunnel, never the machine's real ports.
    tunnel_ = new zv::test::FakeTunnel;
    if (!tunnel_->start()) qFatal("the tunnel fake did not start");
    zv::ui::TunnelControl::setCurrent(std::make_shared<zv::ui::LocalTunnelControl>(
        QStringLiteral("127.0.0.1"), tunnel_->statusPort(),
        QStringLiteral("http://127.0.0.1:%1").arg(tunnel_->servicePort())));
    backend_ = new TestBackend(world_, tunnel_);
    qmlRegisterSingletonInstance("ZorvikTest", 1, 0, "Backend", backend_);
  }
  void qmlEngineAvailable(QQmlEngine* engine) { engine->addImportPath("qrc:/"); }
  void cleanupTestCase() {
    delete backend_;
    zv::ui::TunnelControl::setCurrent(nullptr);
    delete tunnel_;
    delete setup_;
    delete world_;
  }

 private:
  zv::test::FakeWorld* world_ = nullptr;
  zv::ui::AppSetup* setup_ = nullptr;
  TestBackend* backend_ = nullptr;
  zv::test::FakeTunnel* tunnel_ = nullptr;
};

}  // namespace

QUICK_TEST_MAIN_WITH_SETUP(app_qml, Setup)

#include "qml_test_main.moc"
