#pragma once
// Client of the local VPN service (HTTP on loopback): install it with
// elevated rights when it does not answer, start and stop the tunnel.

#include <qcoro/qcorotask.h>

#include <QString>
#include <QStringList>
#include <chrono>
#include <functional>
#include <optional>

#include "core/result.h"
#include "model/json_read.h"
#include "platform/platform.h"
#include "vpn/vpn_types.h"

namespace zv::app {

class VPNControllerDesktop {
 public:
  // The one instance, created on first use with the deployment's service URL
  // ("http://127.0.0.1:5413" unless the settings name another).
  static VPNControllerDesktop& instance();

  QString baseUrl() const { return baseUrl_; }
  void setBaseUrl(const QString& url) { baseUrl_ = url; }
  // How the service is installed (the platform's installer unless a test
  // sets another); one without a program means the system's package runs it.
  void setServiceInstaller(platform::ServiceInstaller installer) { installer_ = std::move(installer); }
  // What the user is told when the package's service refuses them or is not
  // running: the command that fixes it.
  static QString notInGroupText(const QString& user);
  static QString systemServiceDownText();
  // Pause between the running checks after an install (300 ms); tests shorten it.
  void setInstallCheckInterval(std::chrono::milliseconds interval) { checkInterval_ = interval; }

  // True exactly when GET /status answers 200 (from the service: a listener
  // that is another user's program reads as not running).
  QCoro::Task<bool> checkServiceRunning();
  // None when the service runs (already, or after the elevated install);
  // otherwise why it does not. `onStarting` runs just before the installer.
  QCoro::Task<std::optional<VPNErrorInfo>> startDaemonService(std::function<void()> onStarting);
  // Posts the start request; none once the service accepted it (200).
  QCoro::Task<std::optional<VPNErrorInfo>> vpnStart(model::Json body);
  QCoro::Task<void> vpnStop();
  // The crash logs the service keeps: names (none when it cannot be reached),
  // and one log's text.
  QCoro::Task<Result<std::optional<QStringList>>> crashLogs();
  QCoro::Task<std::optional<QString>> crashLog(QString name);

  // The body as it may be logged: the account token is masked.
  static std::string loggable(const model::Json& body);

 private:
  VPNControllerDesktop();
  // GET /status: 200, another status, or no answer; untrusted when a program
  // other than the service holds the port.
  struct Probe {
    int status = 0;
    bool untrusted = false;
  };
  QCoro::Task<Probe> probe();
  QString baseUrl_;
  platform::ServiceInstaller installer_;
  std::chrono::milliseconds checkInterval_{300};
};

}  // namespace zv::app
