/*
 * Turns the global server list into rows for QML and keeps them current with a repeating timer.
 * Each redraw reads the global list afresh and signals only a real difference, so latencies appear
 * as they are measured. A refresh awaits the new list and then its probes, while the timer goes on
 * drawing.
 */
#include "ui/server_list_controller.h"

#include <QPointer>
#include <QVariantMap>

#include "core/applog.h"
#include "core/global.h"

namespace zv::ui {

int& ServerListController::redrawMs() {
  static int ms = 300;
  return ms;
}

ServerListController::ServerListController(QObject* parent) : QObject(parent) {
  timer_.setInterval(redrawMs());
  connect(&timer_, &QTimer::timeout, this, &ServerListController::redraw);
  timer_.start();
  redraw();
}

QString ServerListController::getDelayString(const model::Server& server) {
  const int64_t d = server.getDelay();
  // 2499 still reads "2499 ms"; 2500 gives no text, while getColorFromDelay makes that row red.
  if (d > 2499) return {};
  return QString::number(d) + " ms";
}

QColor ServerListController::getColorFromDelay(int64_t delay) {
  if (delay < 100) return QColor(0xFF4CAF50);  // Material green
  if (delay > 299) return QColor(0xFFF44336);  // Material red
  return QColor(0xFFF57F17);                   // Material yellow 900
}

void ServerListController::redraw() {
  auto list = app::Global::servers;
  QVariantList rows;
  if (list) {
    for (const auto& s : *list) {
      QVariantMap row;
      row["serverId"] = QString::fromStdString(s.server_id);
      row["city"] = QString::fromStdString(s.city);
      row["country"] = QString::fromStdString(s.country);
      row["delayText"] = getDelayString(s);
      row["delayColor"] = getColorFromDelay(s.getDelay());
      rows.append(row);
    }
  }
  // Rebuilt rows would lose a press under way: only a change is drawn.
  if (rows == rows_ && loaded_ == bool(list)) return;
  rows_ = rows;
  // An absent list and an empty one both give no rows; loaded_ tells them apart, so the arrival of
  // an empty list is still signalled.
  loaded_ = bool(list);
  emit rowsChanged();
}

void ServerListController::refresh() {
  if (refreshing_) return;
  handleRefresh();
}

QCoro::Task<void> ServerListController::handleRefresh() {
  QPointer<ServerListController> self(this);
  // Set before the first await, so a second pull finds it and is dropped.
  refreshing_ = true;
  emit refreshingChanged();
  // No haptic feedback on a desktop.
  auto list = co_await app::Global::updateServer();
  if (list) {
    const app::ServerListPtr fresh = *list;
    co_await app::Global::pingServer(fresh);
  } else {
    app::log("server list refresh failed: " + list.error());
  }
  // Nothing above uses a member after an await, so one check here covers both waits.
  if (!self) co_return;
  refreshing_ = false;
  emit refreshingChanged();
  redraw();
}

}  // namespace zv::ui
