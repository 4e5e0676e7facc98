#include "ui/app_setup.h"

#include <QDir>
#include <QFont>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QLocale>
#include <QQmlApplicationEngine>
#include <QNetworkAccessManager>
#include <QNetworkDiskCache>
#include <QQmlNetworkAccessManagerFactory>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QSGRendererInterface>
#include <QStandardPaths>

#include "core/applog.h"
#include "core/cookie_store.h"
#include "core/deploy_settings.h"
#include "core/global.h"
#include "core/prefs.h"
#include "net/httpdns.h"
#include "net/tls.h"

#ifdef Q_OS_UNIX
#include <unistd.h>
#endif

#ifndef ZV_APP_VERSION
#define ZV_APP_VERSION "0.0.0"
#endif
#ifndef ZV_APP_BUILD
#define ZV_APP_BUILD 0
#endif

namespace zv::ui {

void prepareApplication() {
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  QQuickWindow::setGraphicsApi(QSGRendererInterface::OpenGLRhi);
#ifdef Q_OS_UNIX
  // Chromium's sandbox refuses to start for root (test machines and
  // containers); only then does the browser run without it.
  if (geteuid() == 0 && !qEnvironmentVariableIsSet("QTWEBENGINE_DISABLE_SANDBOX")) {
    qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
  }
#endif
}

AppSetup setupApp(const QString& settingsFile) {
  AppSetup out;
  app::DeploySettings settings;
  QString error;
  if (!app::DeploySettings::load(settingsFile, settings, error)) {
    out.error = error;
    return out;
  }
  app::DeploySettings::setCurrent(settings);
  if (!settings.caFile.isEmpty() && !net::addTrustedCertificates(settings.caFile)) {
    app::log("warning: no certificates read from " + settings.caFile);
  }
  net::HTTPDNS::setResolvers(settings.resolvers);

  QString prefsFile = settings.prefsFile;
  if (prefsFile.isEmpty()) {
    QString dir = QStandardPaths::writableLocation(QStandardPaths::AppConfigLocation);
    QDir().mkpath(dir);
    prefsFile = dir + "/prefs.ini";
  }
  out.prefs = std::make_unique<app::Prefs>(prefsFile);
  QCoro::waitFor(app::Global::init(out.prefs.get(), ZV_APP_VERSION, ZV_APP_BUILD));
  QCoro::waitFor(app::CookieStore::load(out.prefs.get(), settings.cookieStore == "keyring",
                                        settings.keyringService));

  QQuickStyle::setStyle("Material");
  // The only supported locale; the texts themselves are Chinese.
  QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
  // The design's font is Microsoft YaHei; where it is missing, Noto Sans CJK
  // carries the same Chinese texts.
  QFont font(QStringList{"Microsoft YaHei", "微软雅黑", "Noto Sans CJK SC", "Noto Sans"});
  font.setPixelSize(15);
  QGuiApplication::setFont(font);
  return out;
}

namespace {

// Pictures that pages load from the web (the explorer's entries) are kept
// in a disk cache, as long as their server allows.
class PictureCacheFactory : public QQmlNetworkAccessManagerFactory {
 public:
  QNetworkAccessManager* create(QObject* parent) override {
    auto* nam = new QNetworkAccessManager(parent);
    auto* cache = new QNetworkDiskCache(nam);
    cache->setCacheDirectory(
        QStandardPaths::writableLocation(QStandardPaths::CacheLocation) + "/pictures");
    cache->setMaximumCacheSize(qint64{32} << 20);
    nam->setCache(cache);
    return nam;
  }
};

}  // namespace

bool loadMainWindow(QQmlApplicationEngine& engine) {
  static PictureCacheFactory pictures;
  engine.setNetworkAccessManagerFactory(&pictures);
  engine.load(QUrl("qrc:/Zorvik/qml/Main.qml"));
  return !engine.rootObjects().isEmpty();
}

}  // namespace zv::ui
