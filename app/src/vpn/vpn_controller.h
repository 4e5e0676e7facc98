#pragma once
// What the screens use to run the tunnel: builds the start request for the
// local service and reads the core's state, error and traffic from its
// control port (one connection, one request, one reply).

#include <qcoro/qcorotask.h>

#include <QString>
#include <QStringList>
#include <chrono>
#include <functional>
#include <optional>

#include "core/result.h"
#include "model/json_read.h"
#include "model/server.h"
#include "vpn/vpn_types.h"

namespace zv::app {

// Four dot-separated parts, each an integer from 0 to 255.
bool isIPAddress(const QString& text);

// The start request's body for `token` and the pair (backup may equal
// primary): endpoints without a measurement left out, each server's in
// order of delay; "No available server" when none remains.
Result<model::Json> buildStartRequest(const QString& token, const model::Server& primary,
                                      const model::Server& backup);

class VPNContronller {
 public:
  // Host and port of the control port from the deployment settings
  // (127.0.0.1:5433 unless they name another).
  VPNContronller();

  QString host;
  quint16 port;
  // Pause before each poll of waitVpnState (200 ms).
  std::chrono::milliseconds pollInterval{200};
  // How long one control-port exchange may wait for the core's reply: a core
  // that accepts and never answers must not hold up the screen's polls.
  std::chrono::milliseconds readTimeout{2000};

  QCoro::Task<std::optional<VPNErrorInfo>> startDaemonService(std::function<void()> onStarting);
  // Posts the start request; the error of the request or of the service.
  QCoro::Task<std::optional<VPNErrorInfo>> vpnStart(QString token, const model::Server& primary,
                                                    const model::Server& backup);
  QCoro::Task<void> vpnStop();

  // The core's status object; none when the control port cannot be reached
  // (or keeps silent past the read bound); an error for a reply that is not
  // a JSON object.
  QCoro::Task<Result<std::optional<model::Json>>> getServiceData();
  QCoro::Task<Result<VPNState>> getState();
  QCoro::Task<Result<VPNError>> getError();
  // Bytes carried by the current tunnel run (data_in + data_out); 0 when unreachable.
  QCoro::Task<Result<int64_t>> getVPNDataUsage();
  // Up to 5 x seconds polls, stopping at connected or closed; the last state read.
  QCoro::Task<Result<VPNState>> waitVpnState(int seconds, std::function<void(VPNState)> onState);
  // The local service's crash logs (see VPNControllerDesktop::crashLogs).
  QCoro::Task<Result<std::optional<QStringList>>> getCrashLog();
  QCoro::Task<std::optional<QString>> getCrashLogContent(QString name);

 private:
  // One exchange: none when the port cannot be reached or the reply does not
  // come within the read bound; otherwise every byte until the core closed.
  // A failure when the port is held by another user's program.
  QCoro::Task<Result<std::optional<QByteArray>>> exchange(QByteArray request);
};

}  // namespace zv::app
