#pragma once
// The update check: asks the backend whether a newer build exists and, if
// so, has the window show the update dialog. The backend alone decides.

#include <QtQml/qqmlregistration.h>
#include <qcoro/qcorotask.h>

#include <QObject>
#include <QString>
#include <functional>

#include "core/result.h"

class QQmlEngine;
class QJSEngine;

namespace zv::ui {

class UpdateController : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON
 public:
  static UpdateController* instance();
  static UpdateController* create(QQmlEngine*, QJSEngine*);

  // True exactly when the dialog was shown; false when there is no update,
  // the backend could not be asked, or `stillShown` says the screen that
  // asked has gone. An update object with a missing or mistyped member is
  // an error, and no dialog.
  // `notReached` (when given) is set when the backend could not be asked.
  QCoro::Task<app::Result<bool>> checkUpdate(std::function<bool()> stillShown,
                                             bool* notReached = nullptr);
  // "立即下载": opens the address in the external application when the
  // desktop can open it.
  Q_INVOKABLE void download(const QString& url);

 signals:
  void showUpdateDialog(const QString& version, const QString& updateInfo,
                        const QString& downloadUrl, bool forceUpdate);

 private:
  // Private, so that QML takes the one instance through create() (an
  // inherited constructor would keep QObject's public access).
  explicit UpdateController(QObject* parent = nullptr) : QObject(parent) {}
};

}  // namespace zv::ui
