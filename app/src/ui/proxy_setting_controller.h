#pragma once
// The route page: edits a private copy of the route settings and hands it
// back only on a save whose addresses pass their checks.

#include <QtQml/qqmlregistration.h>

#include <QObject>
#include <QString>
#include <memory>

#include "core/route_setting.h"

namespace zv::ui {

class ProxySettingController : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(bool enableSmartRoute READ enableSmartRoute WRITE setEnableSmartRoute NOTIFY changed)
  Q_PROPERTY(bool customDnsEnable READ customDnsEnable WRITE setCustomDnsEnable NOTIFY changed)
  // The DNS field's text.
  Q_PROPERTY(QString dnsText MEMBER dnsText_ NOTIFY changed)
  Q_PROPERTY(bool disableTUN READ disableTUN WRITE setDisableTUN NOTIFY changed)
  Q_PROPERTY(bool socks5On MEMBER socks5On_ NOTIFY changed)
  // The SOCKS5 address field's text; every change goes into the copy at once.
  Q_PROPERTY(QString socks5Text READ socks5Text WRITE setSocks5Text NOTIFY changed)
  Q_PROPERTY(bool blockSwitch READ blockSwitch WRITE setBlockSwitch NOTIFY changed)
  Q_PROPERTY(bool allowLan READ allowLan WRITE setAllowLan NOTIFY changed)
 public:
  explicit ProxySettingController(QObject* parent = nullptr);

  bool enableSmartRoute() const { return tmpSettings->enableSmartRoute; }
  void setEnableSmartRoute(bool on);
  bool customDnsEnable() const { return tmpSettings->customDnsEnable; }
  void setCustomDnsEnable(bool on);
  bool disableTUN() const { return tmpSettings->disableTUN; }
  void setDisableTUN(bool on);
  QString socks5Text() const { return tmpSettings->socks5Proxy; }
  void setSocks5Text(const QString& text);
  bool blockSwitch() const { return tmpSettings->blockSwitch; }
  void setBlockSwitch(bool on);
  bool allowLan() const { return tmpSettings->allowLan; }
  void setAllowLan(bool on);

  // The four check boxes: each gets its new checked state.
  Q_INVOKABLE void smartBoxChanged(bool checked) { setEnableSmartRoute(checked); }
  Q_INVOKABLE void globalBoxChanged(bool checked) { setEnableSmartRoute(!checked); }
  Q_INVOKABLE void smartDnsBoxChanged(bool checked) { setCustomDnsEnable(!checked); }
  Q_INVOKABLE void customDnsBoxChanged(bool checked) { setCustomDnsEnable(checked); }

  // Checks the DNS address (when custom DNS is on) and the SOCKS5 address
  // (when its switch is on), then hands the copy to the shared settings and
  // stores them. Says what happened in a snack message; true when saved.
  // A SOCKS5 address other machines can reach serves them the tunnel without
  // a password: unless exposureConfirmed, such a save only asks first
  // (exposureToConfirm) and saves nothing.
  Q_INVOKABLE bool saveSettings(bool exposureConfirmed = false);

  // Whether a SOCKS5 listen address (host:port) can be reached from other machines.
  static bool reachableFromOthers(const QString& hostPort);

  std::unique_ptr<app::RouteSetting> tmpSettings;

 signals:
  void changed();
  // The SOCKS5 address to be saved is reachable from the network: the page asks
  // the user to confirm, with this warning.
  void exposureToConfirm(const QString& warning);

 private:
  QString dnsText_;
  bool socks5On_ = false;
};

}  // namespace zv::ui
