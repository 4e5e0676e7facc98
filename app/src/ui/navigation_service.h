#pragma once
// Opens pages by name on the root navigator. A page that is not there yet
// (its feature has not landed) is simply not opened; adding it to the table
// in navigation_service.cpp wires every entry that names it.

#include <QtQml/qqmlregistration.h>

#include <QObject>
#include <QUrl>
#include <QVariantMap>

class QQmlEngine;
class QJSEngine;

namespace zv::ui {

class NavigationService : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON
 public:
  static NavigationService* instance();
  static NavigationService* create(QQmlEngine*, QJSEngine*);

  // The page's QML file, or an empty URL for a page that does not exist.
  static QUrl pageUrl(const QString& page);
  // Pushes `page` with `props` as a full page; false (and nothing shown)
  // when there is no such page.
  Q_INVOKABLE bool push(const QString& page, const QVariantMap& props = {});
  // Called by the navigator whenever a page above the main window closes.
  Q_INVOKABLE void notifyPopped() { emit popped(); }
  // For pages whose embedded content cannot be shown here.
  Q_INVOKABLE void openExternal(const QString& url);

 signals:
  void pushRequested(const QUrl& url, const QVariantMap& props);
  void popped();

 private:
  // Private, so that QML takes the one instance through create() (an
  // inherited constructor would keep QObject's public access).
  explicit NavigationService(QObject* parent = nullptr) : QObject(parent) {}
};

}  // namespace zv::ui
