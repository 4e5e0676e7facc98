/*
 * Edits a copy of the route settings and writes it to the shared settings only after the save
 * checks pass. Setters change the copy and emit changed; the DNS text and the SOCKS5 switch live
 * outside the copy until saveSettings merges them in. Without a save the edits are dropped with
 * the controller.
 */
#include "ui/proxy_setting_controller.h"

#include "core/address_check.h"
#include "ui/shell.h"

namespace zv::ui {

ProxySettingController::ProxySettingController(QObject* parent)
    : QObject(parent), tmpSettings(app::RouteSetting::getInstance().copy()) {
  dnsText_ = tmpSettings->customDns;
  socks5On_ = !tmpSettings->socks5Proxy.isEmpty();
}

void ProxySettingController::setEnableSmartRoute(bool on) {
  tmpSettings->enableSmartRoute = on;
  emit changed();
}

void ProxySettingController::setCustomDnsEnable(bool on) {
  tmpSettings->customDnsEnable = on;
  emit changed();
}

void ProxySettingController::setDisableTUN(bool on) {
  tmpSettings->disableTUN = on;
  emit changed();
}

void ProxySettingController::setSocks5Text(const QString& text) {
  // Unchanged text emits nothing, which keeps a field bound both ways from echoing its own update.
  if (text == tmpSettings->socks5Proxy) return;
  tmpSettings->socks5Proxy = text;
  emit changed();
}

void ProxySettingController::setBlockSwitch(bool on) {
  tmpSettings->blockSwitch = on;
  emit changed();
}

void ProxySettingController::setAllowLan(bool on) {
  tmpSettings->allowLan = on;
  emit changed();
}

bool ProxySettingController::reachableFromOthers(const QString& hostPort) {
  const QString host = hostPort.section(':', 0, 0);
  return !host.startsWith(QStringLiteral("127."));
}

bool ProxySettingController::saveSettings(bool exposureConfirmed) {
  auto* shell = Shell::instance();
  if (tmpSettings->customDnsEnable) {
    if (!app::isValidIpv4Addr(dnsText_)) {
      shell->showSnack(QStringLiteral("DNS不合法，请重新输入"), 1000);
      return false;
    }
    // Only the private copy changes here, so a later refusal of the SOCKS5 address still leaves
    // the shared settings alone.
    tmpSettings->customDns = dnsText_;
  }
  // A switched-off proxy is no proxy: its address is neither checked nor
  // saved (the field keeps the text, so switching it on again restores it).
  const QString socks5 = socks5On_ ? tmpSettings->socks5Proxy : QString();
  if (!socks5.isEmpty() && !app::isValidIpv4Host(socks5)) {
    shell->showSnack(QStringLiteral("Socks5代理地址不合法，请重新输入"), 1000);
    return false;
  }
  // exposureConfirmed skips only this question; the address checks above still run.
  if (!socks5.isEmpty() && reachableFromOthers(socks5) && !exposureConfirmed) {
    emit exposureToConfirm(QStringLiteral("SOCKS5代理将监听 %1，局域网中的其他设备无需密码即可通过你的VPN上网。"
                                          "仅在你信任所在网络时这样设置。确定保存吗？")
                               .arg(socks5));
    return false;
  }
  // A second copy takes the possibly blank address, so the text in tmpSettings survives for the
  // field.
  auto saved = tmpSettings->copy();
  saved->socks5Proxy = socks5;
  app::RouteSetting::getInstance().apply(*saved);
  shell->showSnack(QStringLiteral("保存成功，重连VPN生效"), 1000);
  return true;
}

}  // namespace zv::ui
