#include "vpn/vpn_controller_desktop.h"

#include <qcoro/qcoroprocess.h>
#include <qcoro/qcorotimer.h>

#include <QProcess>

#include "core/applog.h"
#include "core/deploy_settings.h"
#include "net/http1_transport.h"
#include "platform/platform.h"

namespace zv::app {
namespace {

using namespace std::chrono_literals;

// The service is on this machine: a liveness check that takes longer than
// this is a service that does not work.
constexpr int kStatusTimeoutMs = 3000;
// Start and stop may wait for the core's process to come up or go.
constexpr int kCommandTimeoutMs = 20000;
// How long the elevation prompt may stay open before the install counts as failed.
constexpr auto kInstallerTimeout = 10min;

// g++ 12 may destroy a temporary of a co_await expression twice: callers
// pass named values only.
QCoro::Task<net::HttpResponse> request(const QString& url, const QByteArray& method,
                                       const QByteArray& body, int timeoutMs) {
  net::Http1Transport transport;
  net::HttpRequest req{.method = method, .url = QUrl(url)};
  if (!body.isEmpty())
    req.headers.append(qMakePair(QByteArray("Content-Type"), QByteArray("application/json")));
  req.body = body;
  req.timeoutMs = timeoutMs;
  auto reply = co_await transport.send(req);
  co_return reply;
}

}  // namespace

VPNControllerDesktop::VPNControllerDesktop() : baseUrl_(DeploySettings::current().serviceUrl) {}

VPNControllerDesktop& VPNControllerDesktop::instance() {
  static VPNControllerDesktop* one = new VPNControllerDesktop();
  return *one;
}

std::string VPNControllerDesktop::loggable(const model::Json& body) {
  model::Json copy = body;
  if (copy.is_object() && copy.contains("token")) copy["token"] = "***";
  return copy.dump();
}

QCoro::Task<bool> VPNControllerDesktop::checkServiceRunning() {
  const QString url = baseUrl_ + "/status";
  const QByteArray method = "GET", none;
  auto r = co_await request(url, method, none, kStatusTimeoutMs);
  if (r.status == 0) {
    log("got error: " + r.error);
    co_return false;
  }
  co_return r.status == 200;
}

QCoro::Task<std::optional<VPNErrorInfo>> VPNControllerDesktop::startDaemonService(
    std::function<void()> onStarting) {
  if (co_await checkServiceRunning()) co_return std::nullopt;
  platform::ServiceInstaller installer = platform::serviceInstaller();
  if (onStarting) onStarting();
  log("currentPath: " + installer.folder);

  QProcess process;
  platform::prepareInstallerProcess(process);
  process.setProgram(installer.program);
  process.setArguments(installer.arguments);
  // Nothing is ever typed into it.
  process.setStandardInputFile(QProcess::nullDevice());
  process.start();
  // Whether the program could be run at all is known a moment later.
  for (int i = 0; i < 3000 && process.state() == QProcess::Starting; ++i) {
    co_await QCoro::sleepFor(10ms);
  }
  QString failure;
  if (process.error() == QProcess::FailedToStart) {
    failure = "cannot run " + installer.program + ": " + process.errorString();
  } else {
    co_await qCoro(process).waitForFinished(kInstallerTimeout);
    if (process.state() != QProcess::NotRunning) {
      process.kill();
      process.waitForFinished(1000);
      failure = installer.program + " did not finish";
    } else if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
      failure = QString::fromLocal8Bit(process.readAllStandardError()).trimmed();
      if (failure.isEmpty()) {
        failure = installer.program + " exited with " + QString::number(process.exitCode());
      }
    }
  }
  if (!failure.isEmpty()) {
    log("start service failed: " + failure);
    co_return VPNErrorInfo{failure};
  }
  for (int i = 0; i < 20; ++i) {
    if (co_await checkServiceRunning()) co_return std::nullopt;
    co_await QCoro::sleepFor(checkInterval_);
  }
  co_return VPNErrorInfo{"start service failed"};
}

QCoro::Task<std::optional<VPNErrorInfo>> VPNControllerDesktop::vpnStart(model::Json body) {
  log(QString::fromStdString("vpn start: " + loggable(body)));
  const QString url = baseUrl_ + "/start";
  const QByteArray method = "POST", text = QByteArray::fromStdString(body.dump());
  auto r = co_await request(url, method, text, kCommandTimeoutMs);
  if (r.status == 0) co_return VPNErrorInfo{"VPN service unreachable: " + r.error};
  if (r.status != 200) {
    log("VPN service response error: " + QString::number(r.status) +
        " body: " + QString::fromUtf8(r.body));
    co_return VPNErrorInfo{"VPN service response error: " + QString::number(r.status)};
  }
  co_return std::nullopt;
}

QCoro::Task<void> VPNControllerDesktop::vpnStop() {
  const QString url = baseUrl_ + "/stop";
  const QByteArray method = "POST", none;
  auto r = co_await request(url, method, none, kCommandTimeoutMs);
  if (r.status != 200) {
    log("VPN service response error: " + (r.status == 0 ? r.error : QString::number(r.status)));
  }
}

}  // namespace zv::app
