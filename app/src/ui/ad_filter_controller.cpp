/*
 * Keeps the switch's own copy of the shared ad-filter setting, read once at construction and
 * rewritten on each change.
 */
#include "ui/ad_filter_controller.h"

#include "core/route_setting.h"
#include "ui/shell.h"

namespace zv::ui {

AdFilterController::AdFilterController(QObject* parent)
    : QObject(parent), enableAdFilter_(app::RouteSetting::getInstance().adFilterEnable) {}

void AdFilterController::setAdFilter(bool on) {
  auto& shared = app::RouteSetting::getInstance();
  shared.adFilterEnable = on;
  shared.saveSettings();
  enableAdFilter_ = on;
  emit changed();
  // The setting is already saved at this point; off screen only the message is dropped.
  if (!onScreen_) return;
  Shell::instance()->showSnack(on ? QStringLiteral("广告过滤器已开启，重启VPN生效")
                                  : QStringLiteral("广告过滤器已关闭，重启VPN生效"),
                               1000);
}

}  // namespace zv::ui
