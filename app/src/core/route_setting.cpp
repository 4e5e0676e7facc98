/*
 * Holds the routing choices in memory, loads them from the preference store on construction and
 * writes the whole set back on each save. One shared instance is built on first use; copy() gives
 * a detached object to edit, and apply() brings its values back. toJson() builds the request
 * object from the current fields and settles which DNS text goes out. A new persisted field has to
 * be added to the constructor, takeValues() and saveSettings() alike, or it gets lost on a copy or
 * a restart.
 */
#include "core/route_setting.h"

#include "core/global.h"
#include "core/prefs.h"

namespace zv::app {
namespace {
// A function-local static is built on the first call, so the holder does not depend on the
// start-up order of statics in other files.
std::unique_ptr<RouteSetting>& instance() {
  static std::unique_ptr<RouteSetting> s;
  return s;
}
}  // namespace

RouteSetting::RouteSetting(Prefs* prefs) : prefs_(prefs) {
  // With no store the header's defaults stay, and saveSettings() returns early too, so the object
  // works in memory only.
  if (!prefs_) return;
  // The default member initializers have already run here, so an absent key falls back to the
  // header's value; allowLan, for example, stays true.
  enableSmartRoute = prefs_->getBool("route.enable_smart_route").value_or(enableSmartRoute);
  customDnsEnable = prefs_->getBool("route.custom_dns_enable").value_or(customDnsEnable);
  customDns = prefs_->getString("route.custom_dns").value_or(customDns);
  adFilterEnable = prefs_->getBool("route.ad_filter_enable").value_or(adFilterEnable);
  adBlockDns = prefs_->getString("ad_block_dns").value_or(adBlockDns);
  disableTUN = prefs_->getBool("route.disable_tun").value_or(disableTUN);
  socks5Proxy = prefs_->getString("route.socks5_proxy").value_or(socks5Proxy);
  blockSwitch = prefs_->getBool("route.block_switch").value_or(blockSwitch);
  allowLan = prefs_->getBool("route.allow_lan").value_or(allowLan);
  appRouteMode = prefs_->getString("route.app_mode").value_or(appRouteMode);
  // Any other stored text turns the mode off. The list is loaded all the same, so the chosen
  // programs are still there when a mode is set again.
  if (appRouteMode != "bypass" && appRouteMode != "only") appRouteMode.clear();
  // One path a line: a path never holds a line break (the service refuses one).
  appRouteApps = prefs_->getString("route.app_list").value_or(QString()).split('\n', Qt::SkipEmptyParts);
}

RouteSetting& RouteSetting::getInstance() {
  auto& s = instance();
  // The store pointer is taken once, at the first call, so Global::_prefs has to be set before
  // then.
  if (!s) s = std::make_unique<RouteSetting>(Global::_prefs);
  return *s;
}

// References returned by getInstance() dangle after this; the next call reads the store afresh.
void RouteSetting::resetInstanceForTests() { instance().reset(); }

void RouteSetting::takeValues(const RouteSetting& o) {
  enableSmartRoute = o.enableSmartRoute;
  customDnsEnable = o.customDnsEnable;
  customDns = o.customDns;
  adFilterEnable = o.adFilterEnable;
  adBlockDns = o.adBlockDns;
  disableTUN = o.disableTUN;
  socks5Proxy = o.socks5Proxy;
  blockSwitch = o.blockSwitch;
  allowLan = o.allowLan;
  appRouteMode = o.appRouteMode;
  appRouteApps = o.appRouteApps;
}

std::unique_ptr<RouteSetting> RouteSetting::copy() const {
  // The constructor loads the stored values, then takeValues() replaces them with this object's,
  // unsaved edits included. The copy shares the store pointer, so saving it writes the same keys.
  auto c = std::make_unique<RouteSetting>(prefs_);
  c->takeValues(*this);
  return c;
}

void RouteSetting::apply(const RouteSetting& other) {
  // The per-program choices have their own page, which saves each change at
  // once: a route page opened before them must not put back the old ones.
  const QString mode = appRouteMode;
  const QStringList apps = appRouteApps;
  takeValues(other);
  appRouteMode = mode;
  appRouteApps = apps;
  saveSettings();
}

void RouteSetting::setAppRoute(const QString& mode, const QStringList& apps) {
  appRouteMode = mode;
  appRouteApps = apps;
  saveSettings();
}

void RouteSetting::saveSettings() {
  if (!prefs_) return;
  prefs_->setBool("route.enable_smart_route", enableSmartRoute);
  prefs_->setBool("route.custom_dns_enable", customDnsEnable);
  prefs_->setString("route.custom_dns", customDns);
  prefs_->setBool("route.ad_filter_enable", adFilterEnable);
  prefs_->setString("ad_block_dns", adBlockDns);
  prefs_->setBool("route.disable_tun", disableTUN);
  prefs_->setString("route.socks5_proxy", socks5Proxy);
  prefs_->setBool("route.block_switch", blockSwitch);
  prefs_->setBool("route.allow_lan", allowLan);
  prefs_->setString("route.app_mode", appRouteMode);
  // Uses the separator the constructor splits on. An empty list is stored as empty text, which
  // SkipEmptyParts turns back into an empty list.
  prefs_->setString("route.app_list", appRouteApps.join('\n'));
  prefs_->sync();
}

model::Json RouteSetting::toJson() const {
  QString dns;
  // The custom DNS wins when both switches are on, even if its text is empty; with both off, "dns"
  // is sent as "".
  if (customDnsEnable) {
    dns = customDns;
  } else if (adFilterEnable) {
    dns = adBlockDns;
  }
  model::Json j = model::Json::object();
  j["enableSmartRoute"] = enableSmartRoute;
  j["dns"] = dns.toStdString();
  j["disableTUN"] = disableTUN;
  j["socks5Proxy"] = socks5Proxy.toStdString();
  if (!appRouteMode.isEmpty()) {
    model::Json apps = model::Json::array();
    for (const QString& p : appRouteApps) apps.push_back(p.toStdString());
    j["appRoute"] = {{"mode", appRouteMode.toStdString()}, {"apps", apps}};
  }
  return j;
}

}  // namespace zv::app
