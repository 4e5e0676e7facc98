#pragma once
// Client of the local VPN service (HTTP on loopback): install it with
// elevated rights when it does not answer, start and stop the tunnel.

#include <qcoro/qcorotask.h>

#include <QString>
#include <chrono>
#include <functional>
#include <optional>

#include "model/json_read.h"
#include "vpn/vpn_types.h"

namespace zv::app {

class VPNControllerDesktop {
 public:
  // The one instance, created on first use with the deployment's service URL
  // ("http://127.0.0.1:5413" unless the settings name another).
  static VPNControllerDesktop& instance();

  QString baseUrl() const { return baseUrl_; }
  void setBaseUrl(const QString& url) { baseUrl_ = url; }
  // Pause between the running checks after an install (300 ms); tests shorten it.
  void setInstallCheckInterval(std::chrono::milliseconds interval) { checkInterval_ = interval; }

  // True exactly when GET /status answers 200.
  QCoro::Task<bool> checkServiceRunning();
  // None when the service runs (already, or after the elevated install);
  // otherwise why it does not. `onStarting` runs just before the installer.
  QCoro::Task<std::optional<VPNErrorInfo>> startDaemonService(std::function<void()> onStarting);
  // Posts the start request; none once the service accepted it (200).
  QCoro::Task<std::optional<VPNErrorInfo>> vpnStart(model::Json body);
  QCoro::Task<void> vpnStop();

  // The body as it may be logged: the account token is masked.
  static std::string loggable(const model::Json& body);

 private:
  VPNControllerDesktop();
  QString baseUrl_;
  std::chrono::milliseconds checkInterval_{300};
};

}  // namespace zv::app
