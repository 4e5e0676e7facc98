/*
 * Maps page names to QML files in the app's resources and asks the navigator, by signal, to show
 * them. One shared instance serves C++ and QML, so a push from either side raises the same
 * pushRequested. An unknown name stops at the lookup and raises nothing.
 */
#include "ui/navigation_service.h"

#include <QJSEngine>
#include <QMap>

#include "platform/url_launcher.h"
#include "ui/shell.h"

namespace zv::ui {

NavigationService* NavigationService::instance() {
  static auto* s = new NavigationService();
  return s;
}

// The instance is never deleted and C++ code keeps using it, so ownership stays with C++;
// otherwise the engine could destroy it.
NavigationService* NavigationService::create(QQmlEngine*, QJSEngine* engine) {
  auto* s = instance();
  engine->setObjectOwnership(s, QJSEngine::CppOwnership);
  return s;
}

QUrl NavigationService::pageUrl(const QString& page) {
  static const QMap<QString, QString> pages{
      {"ProxySettingPage", "qml/settings/ProxySettingPage.qml"},
      {"AppRoutePage", "qml/settings/AppRoutePage.qml"},
      {"AdFilterPage", "qml/settings/AdFilterPage.qml"},
      {"QuestionPage", "qml/settings/QuestionPage.qml"},
      {"WebViewPage", "qml/explorer/WebViewPage.qml"},
      {"AccountPage", "qml/account/AccountPage.qml"},
      {"SupportPage", "qml/support/SupportPage.qml"},
      {"LogListLogPage", "qml/settings/debug/LogListLogPage.qml"},
  };
  auto it = pages.find(page);
  return it == pages.end() ? QUrl() : QUrl("qrc:/Zorvik/" + *it);
}

bool NavigationService::push(const QString& page, const QVariantMap& props) {
  QUrl url = pageUrl(page);
  if (url.isEmpty()) return false;
  emit pushRequested(url, props);
  return true;
}

void NavigationService::openExternal(const QString& url) { Shell::instance()->openLink(QUrl(url)); }

}  // namespace zv::ui
