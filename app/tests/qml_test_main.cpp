// Qt Quick Test entry for the screens' QML tests: the pages run against the
// real backend fake through the app's real client, bound by the app's own
// endpoint selection. QML reaches the fake's test hooks through the
// "Backend" singleton of the ZorvikTest module.
#include <qcoro/qcorotask.h>

#include <QJsonDocument>
#include <QJsonObject>
#include <QQmlEngine>
#include <QQmlExtensionPlugin>
#include <QVariantMap>
#include <QtQuickTest>

#include "core/prefs.h"
#include "fake_world.h"
#include "net/api.h"
#include "ui/app_setup.h"

Q_IMPORT_QML_PLUGIN(ZorvikPlugin)

namespace {

class TestBackend : public QObject {
  Q_OBJECT
 public:
  explicit TestBackend(zv::test::FakeWorld* world) : world_(world) {}
  // Clears armed faults and the request record.
  Q_INVOKABLE void reset() { world_->reset(); }
  // Arms a fault: {path, status, count, delay_ms, json, body, pad_bytes}.
  Q_INVOKABLE void fault(const QVariantMap& spec) {
    QByteArray text = QJsonDocument(QJsonObject::fromVariantMap(spec)).toJson();
    world_->fault(zv::model::Json::parse(text.toStdString()));
  }
  // Requests the backend saw on `path` since the last reset.
  Q_INVOKABLE int count(const QString& path) { return world_->count(path.toStdString()); }
  Q_INVOKABLE bool signedIn() const { return zv::net::API::isSigned(); }
  Q_INVOKABLE void signOut() { zv::net::API::clearSession(); }

 private:
  zv::test::FakeWorld* world_;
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
    backend_ = new TestBackend(world_);
    qmlRegisterSingletonInstance("ZorvikTest", 1, 0, "Backend", backend_);
  }
  void qmlEngineAvailable(QQmlEngine* engine) { engine->addImportPath("qrc:/"); }
  void cleanupTestCase() {
    delete backend_;
    delete setup_;
    delete world_;
  }

 private:
  zv::test::FakeWorld* world_ = nullptr;
  zv::ui::AppSetup* setup_ = nullptr;
  TestBackend* backend_ = nullptr;
};

}  // namespace

QUICK_TEST_MAIN_WITH_SETUP(app_qml, Setup)

#include "qml_test_main.moc"
