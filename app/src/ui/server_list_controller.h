#pragma once
// The server chooser's list: the fastest choice, then one row per server of
// the global list with its flag, city and latency, redrawn every 300 ms so
// that probes still running show up; pull to refresh fetches and probes anew.

#include <QtQml/qqmlregistration.h>
#include <qcoro/qcorotask.h>

#include <QColor>
#include <QObject>
#include <QTimer>
#include <QVariantList>

#include "model/server.h"

namespace zv::ui {

class ServerListController : public QObject {
  Q_OBJECT
  QML_ELEMENT
  // One map per server: serverId, city, country, delayText, delayColor.
  Q_PROPERTY(QVariantList rows READ rows NOTIFY rowsChanged)
  // False until a server list was ever loaded.
  Q_PROPERTY(bool loaded READ loaded NOTIFY rowsChanged)
  Q_PROPERTY(bool refreshing READ refreshing NOTIFY refreshingChanged)
 public:
  // Redraw period (300 ms); tests may shorten it before the list is built.
  static int& redrawMs();

  explicit ServerListController(QObject* parent = nullptr);

  QVariantList rows() const { return rows_; }
  bool loaded() const { return loaded_; }
  bool refreshing() const { return refreshing_; }

  // Pull to refresh.
  Q_INVOKABLE void refresh();

  // "85 ms"; empty above 2499 (timed out, unmeasured, no endpoint).
  static QString getDelayString(const model::Server& server);
  // Green below 100, amber up to 299, red above.
  static QColor getColorFromDelay(int64_t delay);

 signals:
  void rowsChanged();
  void refreshingChanged();

 private:
  void redraw();
  QCoro::Task<void> handleRefresh();

  QTimer timer_;
  QVariantList rows_;
  bool loaded_ = false;
  bool refreshing_ = false;
};

}  // namespace zv::ui
