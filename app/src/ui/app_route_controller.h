#pragma once
// The per-program routing page: the mode (off, the listed programs bypass
// the tunnel, only they use it) and the list, filled from the installed
// applications or with a program path. Every change is stored at once and
// counts from the next connection.

#include <QtQml/qqmlregistration.h>

#include <QObject>
#include <QString>
#include <QVariantList>

#include "core/installed_apps.h"

namespace zv::ui {

class AppRouteController : public QObject {
  Q_OBJECT
  QML_ELEMENT
  // 0 off, 1 bypass, 2 only.
  Q_PROPERTY(int mode READ mode WRITE setMode NOTIFY changed)
  // The mode in words, for the row that opens the page.
  Q_PROPERTY(QString modeText READ modeText NOTIFY changed)
  // The listed programs: {"program", "name", "iconFile"}, in the order added;
  // a program that is no installed application shows its file name.
  Q_PROPERTY(QVariantList chosen READ chosen NOTIFY changed)
  // The installed applications not listed yet, by name.
  Q_PROPERTY(QVariantList installed READ installed NOTIFY changed)
 public:
  explicit AppRouteController(QObject* parent = nullptr);

  int mode() const;
  void setMode(int mode);
  QString modeText() const;
  QVariantList chosen() const;
  QVariantList installed() const;

  // Adds a program by its path (absolute, or a name found on PATH); says in a
  // snack message why one cannot be added. True when it was added.
  Q_INVOKABLE bool addProgram(const QString& text);
  Q_INVOKABLE void removeProgram(const QString& program);
  // The stored choices may have changed on another page.
  Q_INVOKABLE void refresh() { emit changed(); }
  // Reads the installed applications again.
  Q_INVOKABLE void rescan();

 signals:
  void changed();

 private:
  void store(const QString& mode, const QStringList& apps);
  const QList<app::InstalledApp>& apps() const;
  mutable QList<app::InstalledApp> installed_;
  mutable bool scanned_ = false;
};

}  // namespace zv::ui
