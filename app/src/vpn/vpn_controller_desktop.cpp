#include "vpn/vpn_controller_desktop.h"

#include <qcoro/qcoroprocess.h>
#include <qcoro/qcorotimer.h>

#include <QProcess>

#include "core/applog.h"
#include "core/deploy_settings.h"
#include "vpn/local_http.h"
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

}  // namespace

VPNControllerDesktop::VPNControllerDesktop()
    : baseUrl_(DeploySettings::current().serviceUrl), installer_(platform::serviceInstaller()) {}

QString VPNControllerDesktop::notInGroupText(const QString& user) {
  return QStringLiteral("服务启动失败：当前用户不能使用VPN服务，请运行 sudo gpasswd -a %1 zorvikvpn 后重试").arg(user);
}

QString VPNControllerDesktop::systemServiceDownText() {
  return QStringLiteral("服务启动失败：VPN服务没有运行，请运行 sudo systemctl restart zorvik-service 后重试");
}

VPNControllerDesktop& VPNControllerDesktop::instance() {
  static VPNControllerDesktop* one = new VPNControllerDesktop();
  return *one;
}

std::string VPNControllerDesktop::loggable(const model::Json& body) {
  model::Json copy = body;
  if (copy.is_object() && copy.contains("token")) copy["token"] = "***";
  return copy.dump();
}

QCoro::Task<VPNControllerDesktop::Probe> VPNControllerDesktop::probe() {
  // (Named values only in co_await expressions: g++ 12 may destroy a
  // temporary there twice.)
  const QUrl base(baseUrl_);
  const QByteArray method = "GET", none;
  const QString path = "/status";
  auto r = co_await localServiceRequest(base, method, path, none, kStatusTimeoutMs);
  if (r.status == 0) log("got error: " + r.error);
  co_return Probe{r.status, r.untrusted};
}

QCoro::Task<bool> VPNControllerDesktop::checkServiceRunning() {
  auto p = co_await probe();
  co_return p.status == 200;
}

QCoro::Task<std::optional<VPNErrorInfo>> VPNControllerDesktop::startDaemonService(
    std::function<void()> onStarting) {
  {
    auto p = co_await probe();
    if (p.status == 200) co_return std::nullopt;
    // Installing would not help: the service could not take its port either.
    if (p.untrusted) co_return VPNErrorInfo{untrustedServiceText()};
    if (installer_.program.isEmpty()) {
      // The package runs the service: it refuses users outside its group
      // (membership counts at once, no new login needed), or it is down.
      log("the system's service answers " + QString::number(p.status));
      if (p.status == 403) co_return VPNErrorInfo{notInGroupText(platform::userName())};
      co_return VPNErrorInfo{systemServiceDownText()};
    }
  }
  const platform::ServiceInstaller installer = installer_;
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
    auto p = co_await probe();
    if (p.status == 200) co_return std::nullopt;
    if (p.untrusted) co_return VPNErrorInfo{untrustedServiceText()};
    co_await QCoro::sleepFor(checkInterval_);
  }
  co_return VPNErrorInfo{"start service failed"};
}

QCoro::Task<std::optional<VPNErrorInfo>> VPNControllerDesktop::vpnStart(model::Json body) {
  log(QString::fromStdString("vpn start: " + loggable(body)));
  const QUrl base(baseUrl_);
  const QString path = "/start";
  const QByteArray method = "POST", text = QByteArray::fromStdString(body.dump());
  auto r = co_await localServiceRequest(base, method, path, text, kCommandTimeoutMs);
  if (r.untrusted) co_return VPNErrorInfo{untrustedServiceText()};
  if (r.status == 0) co_return VPNErrorInfo{"VPN service unreachable: " + r.error};
  if (r.status != 200) {
    log("VPN service response error: " + QString::number(r.status) +
        " body: " + QString::fromUtf8(r.body));
    co_return VPNErrorInfo{"VPN service response error: " + QString::number(r.status)};
  }
  co_return std::nullopt;
}

QCoro::Task<void> VPNControllerDesktop::vpnStop() {
  const QUrl base(baseUrl_);
  const QString path = "/stop";
  const QByteArray method = "POST", none;
  auto r = co_await localServiceRequest(base, method, path, none, kCommandTimeoutMs);
  if (r.status != 200) {
    log("VPN service response error: " + (r.status == 0 ? r.error : QString::number(r.status)));
  }
}

QCoro::Task<Result<std::optional<QStringList>>> VPNControllerDesktop::crashLogs() {
  const QUrl base(baseUrl_);
  const QString path = "/logs";
  const QByteArray method = "GET", none;
  auto r = co_await localServiceRequest(base, method, path, none, kStatusTimeoutMs);
  if (r.untrusted) co_return Failure{untrustedServiceText()};
  if (r.status == 0) co_return std::optional<QStringList>();
  log("crash logs: " + QString::fromUtf8(r.body));
  if (r.status != 200) co_return Failure{"crash logs: VPN service response error: " + QString::number(r.status)};
  model::Json j = model::Json::parse(r.body.constData(), r.body.constData() + r.body.size(), nullptr, false);
  if (j.is_discarded() || !j.is_array()) co_return Failure{"crash log list is not a JSON array"};
  QStringList names;
  for (const auto& e : j) {
    if (!e.is_string()) co_return Failure{"crash log list holds a value that is not a text"};
    names << QString::fromStdString(e.get<std::string>());
  }
  co_return std::optional<QStringList>(names);
}

QCoro::Task<std::optional<QString>> VPNControllerDesktop::crashLog(QString name) {
  const QUrl base(baseUrl_);
  const QString path = "/logs/" + QString::fromUtf8(QUrl::toPercentEncoding(name));
  const QByteArray method = "GET", none;
  auto r = co_await localServiceRequest(base, method, path, none, kStatusTimeoutMs);
  if (r.status == 0) co_return std::nullopt;
  // A log the service does not have reads as empty, as the pages expect.
  if (r.status != 200) co_return QString();
  co_return QString::fromUtf8(r.body);
}

}  // namespace zv::app
