#pragma once
// The user's routing choices, persisted in the preferences and sent as the
// "settings" member of every tunnel start request.

#include <QString>
#include <QStringList>
#include <memory>

#include "model/json_read.h"

namespace zv::app {

class Prefs;

class RouteSetting {
 public:
  explicit RouteSetting(Prefs* prefs);

  static RouteSetting& getInstance();
  // Drops the shared instance (tests start over with a fresh store).
  static void resetInstanceForTests();

  std::unique_ptr<RouteSetting> copy() const;
  // Takes the other's values, all but the per-program ones, and stores them.
  void apply(const RouteSetting& other);
  // Sets and stores the per-program mode and list.
  void setAppRoute(const QString& mode, const QStringList& apps);
  void saveSettings();
  // {"enableSmartRoute", "dns", "disableTUN", "socks5Proxy"}, in this order,
  // then "appRoute": {"mode", "apps"} only while a per-program mode is on.
  model::Json toJson() const;

  bool enableSmartRoute = true;
  bool customDnsEnable = false;
  QString customDns;
  bool adFilterEnable = false;
  QString adBlockDns;
  bool disableTUN = false;
  QString socks5Proxy;
  // Nothing leaves outside the tunnel from connect until the user disconnects;
  // the LAN (printers, the router's page) may stay reachable meanwhile.
  // Sent beside "settings" in the start request, not inside it.
  bool blockSwitch = false;
  bool allowLan = true;
  // Per-program routing: "" (off), "bypass" (the listed programs go around
  // the tunnel) or "only" (only they use it); absolute program paths.
  QString appRouteMode;
  QStringList appRouteApps;

 private:
  void takeValues(const RouteSetting& other);
  Prefs* prefs_;
};

}  // namespace zv::app
