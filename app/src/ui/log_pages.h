#pragma once
// The crash-log pages of debug mode: the list of the tunnel side's crash logs
// and one log shown newest line first, with its export.

#include <QtQml/qqmlregistration.h>
#include <qcoro/qcorotask.h>

#include <QObject>
#include <QString>
#include <QStringList>

#include "vpn/vpn_controller.h"

namespace zv::ui {

// The controller both pages read the crash logs through (from the local
// service, whose address tests set on the desktop controller).
app::VPNContronller& crashLogController();

class LogListController : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QStringList names READ names NOTIFY changed)
  Q_PROPERTY(bool loading READ loading NOTIFY changed)
  // An answer came (possibly empty).
  Q_PROPERTY(bool answered READ answered NOTIFY changed)
 public:
  using QObject::QObject;
  QStringList names() const { return names_; }
  bool loading() const { return loading_; }
  bool answered() const { return answered_; }
  // Starts getCrashLogs unless one is pending; a non-empty list is kept for
  // the page's lifetime and yielded without asking again.
  Q_INVOKABLE void getCrashLogs();

 signals:
  void changed();

 private:
  QCoro::Task<void> run();
  QStringList names_;
  bool loading_ = false;
  bool answered_ = false;
};

class LogViewerController : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QString name MEMBER name_ NOTIFY changed)
  Q_PROPERTY(QStringList lines READ lines NOTIFY changed)
  Q_PROPERTY(bool loaded READ loaded NOTIFY changed)
 public:
  using QObject::QObject;
  QStringList lines() const { return lines_; }
  bool loaded() const { return loaded_; }
  Q_INVOKABLE void _loadLogFile();
  // Writes crash_logs.txt (the user's alone) into the user's documents
  // folder, or home without one, opens that folder and names the file.
  Q_INVOKABLE void _exportLogs();
  // The file _exportLogs writes.
  static QString exportPath();

 signals:
  void changed();

 private:
  QCoro::Task<void> run();
  QString name_;
  QStringList lines_;
  bool loaded_ = false;
};

}  // namespace zv::ui
