/*
 * Drives the tunnel over two channels: start, stop and crash logs go to the local service through
 * VPNControllerDesktop, while state, error and traffic are read from the core's control port. A
 * start first builds its request from the two servers, the app's server list and the route
 * settings, and fails before contacting the service if no endpoint has been measured. Status
 * readings pass through getServiceData and exchange, with a new connection for each. On that path
 * a Failure is a refused peer or a bad reply, and an empty optional is no answer, which the
 * readers turn into a fallback value.
 */
#include "vpn/vpn_controller.h"

#include <qcoro/qcorotimer.h>

#include <QElapsedTimer>
#include <QTcpSocket>
#include <algorithm>

#include "core/applog.h"
#include "core/deploy_settings.h"
#include "core/global.h"
#include "core/route_setting.h"
#include "net/api.h"
#include "net/socket_wait.h"
#include "platform/platform.h"
#include "vpn/local_http.h"
#include "vpn/vpn_controller_desktop.h"

namespace zv::app {
namespace {

using namespace std::chrono_literals;
using model::Json;

// Replies of the control port are small; crash logs are the largest thing it
// may send. Anything beyond is cut off and fails to decode.
constexpr qint64 kMaxReply = 8 << 20;
// 65536 bytes, checked after the exchange has finished; the reading itself is bounded by
// kMaxReply.
constexpr qint64 kMaxStatusReply = 64 << 10;

// Dart-like list forms for the log lines: [a, b] and {a, b}.
QString joined(const QStringList& items, const char* open, const char* close) {
  return QString(open) + items.join(", ") + close;
}

// Sorts a copy and leaves the caller's list alone. Equal delays keep their listed order: A 80, B
// 40, C 80 becomes B, A, C.
std::vector<model::ServerMeta> sortedByDelay(const std::vector<model::ServerMeta>& meta) {
  std::vector<model::ServerMeta> out = meta;
  std::stable_sort(out.begin(), out.end(),
                   [](const auto& a, const auto& b) { return a.delay < b.delay; });
  return out;
}

// The final false makes the parser return a discarded value instead of throwing, so malformed or
// empty bytes end as a Failure, as does valid JSON such as [1].
Result<Json> decodeObject(const QByteArray& bytes) {
  Json j = Json::parse(bytes.constData(), bytes.constData() + bytes.size(), nullptr, false);
  if (j.is_discarded()) return Failure{"control port reply is not JSON"};
  if (!j.is_object()) return Failure{"control port reply is not a JSON object"};
  return j;
}

}  // namespace

bool isIPAddress(const QString& text) {
  const QStringList parts = text.split('.');
  if (parts.size() != 4) return false;
  for (const QString& p : parts) {
    // "1..2.3" splits into four parts with one empty, which is refused here. The three-character
    // limit also keeps toInt below from overflowing.
    if (p.isEmpty() || p.size() > 3) return false;
    for (QChar c : p) {
      if (c < '0' || c > '9') return false;
    }
    if (p.toInt() > 255) return false;
  }
  return true;
}

Result<Json> buildStartRequest(const QString& token, const model::Server& primary,
                               const model::Server& backup) {
  // The shared records keep their order: probes still running write into
  // them, and moving the endpoints under them would file a delay under the
  // wrong address.
  QStringList endpoints;
  // The primary's endpoints come before the backup's whatever their delays: primary 90 and 40 with
  // backup 10 gives 40, 90, 10.
  for (const auto* server : {&primary, &backup}) {
    for (const auto& m : sortedByDelay(server->meta)) {
      if (m.delay != model::kUnmeasuredDelay) endpoints << QString::fromStdString(m.address);
    }
  }
  if (endpoints.isEmpty()) return Failure{"No available server"};

  QStringList doNotRoute;
  auto add = [&](const QString& ip) {
    if (!doNotRoute.contains(ip)) doNotRoute << ip;
  };
  for (const QString& host : net::API::doNotRoute) {
    if (isIPAddress(host)) add(host);
  }
  // Goes through the whole server list, not just the two being started. Without a list, only the
  // API addresses remain.
  if (auto servers = Global::getServers()) {
    for (const auto& s : *servers) {
      for (const auto& m : s.meta) {
        if (m.vpn_type != "tcp_socks") continue;
        const QStringList parts = QString::fromStdString(m.address).split(':');
        if (parts.size() == 2 && isIPAddress(parts[0])) add(parts[0]);
      }
    }
  }
  log("endpoints " + joined(endpoints, "[", "]"));
  log("donotRouteMap: " + joined(doNotRoute, "{", "}"));

  Json body = Json::object();
  body["servers"] = Json::array();
  for (const QString& e : endpoints) body["servers"].push_back(e.toStdString());
  body["token"] = token.toStdString();
  // Set before the loop so that a request without addresses carries an empty array instead of
  // lacking the member.
  body["donotRoute"] = Json::array();
  for (const QString& ip : doNotRoute) body["donotRoute"].push_back(ip.toStdString());
  body["settings"] = RouteSetting::getInstance().toJson();
  body["is_debug"] = Global::isDebug;
  const RouteSetting& rs = RouteSetting::getInstance();
  body["blockSwitch"] = rs.blockSwitch;
  body["allowLan"] = rs.allowLan;
  return body;
}

// Both are copied at construction, so later changes to the settings do not reach an existing
// controller.
VPNContronller::VPNContronller()
    : host(DeploySettings::current().controlHost),
      port(static_cast<quint16>(DeploySettings::current().controlPort)) {}

QCoro::Task<std::optional<VPNErrorInfo>> VPNContronller::startDaemonService(
    std::function<void()> onStarting) {
  // Named values only in co_await expressions (see vpn_controller_desktop.cpp).
  auto error = co_await VPNControllerDesktop::instance().startDaemonService(onStarting);
  co_return error;
}

// The server references are read before the first co_await and not afterwards; from there on only
// the built body is used.
QCoro::Task<std::optional<VPNErrorInfo>> VPNContronller::vpnStart(QString token,
                                                                  const model::Server& primary,
                                                                  const model::Server& backup) {
  auto body = buildStartRequest(token, primary, backup);
  if (!body) co_return VPNErrorInfo{body.error()};
  // Goes through loggable because the body holds the account token.
  log(QString::fromStdString("data: " + VPNControllerDesktop::loggable(*body)));
  const Json request = *body;
  auto error = co_await VPNControllerDesktop::instance().vpnStart(request);
  co_return error;
}

QCoro::Task<void> VPNContronller::vpnStop() { co_await VPNControllerDesktop::instance().vpnStop(); }

QCoro::Task<Result<std::optional<QByteArray>>> VPNContronller::exchange(QByteArray request) {
  QTcpSocket socket;
  // An unreachable port is an ordinary result, not a Failure. With the default readTimeout,
  // connecting and reading may wait 500 + 2000 ms in one exchange.
  if (!co_await net::connectWithin(socket, host, port, 500ms)) co_return std::optional<QByteArray>();
  // Another user's program on the port would be read as the tunnel.
  const QString why = co_await platform::untrustedLoopbackPeer(socket);
  if (!why.isEmpty()) {
    log("control port check failed: " + why);
    socket.abort();
    co_return Failure{untrustedServiceText()};
  }
  socket.write(request);
  auto reply = co_await net::readUntilClose(socket, kMaxReply, readTimeout);
  // Callers get the same empty result as for a failed connection; this line tells the two apart in
  // the log.
  if (!reply) log("control port: no reply within " + QString::number(readTimeout.count()) + " ms");
  co_return reply;
}

QCoro::Task<Result<std::optional<Json>>> VPNContronller::getServiceData() {
  const QByteArray request = R"({"cmd":"status"})";
  auto got = co_await exchange(request);
  if (!got) co_return Failure{got.error()};
  auto& bytes = *got;
  if (!bytes) co_return std::optional<Json>();
  // A status is a few dozen bytes; anything this long is not the core's.
  if (bytes->size() > kMaxStatusReply) co_return Failure{QStringLiteral("control port: status reply too long")};
  auto obj = decodeObject(*bytes);
  if (!obj) co_return Failure{obj.error()};
  co_return std::optional<Json>(std::move(*obj));
}

namespace {

Result<int64_t> member(const Json& j, const char* key) {
  auto v = model::readInt(j, key);
  if (!v) return Failure{QString::fromStdString(v.error().message)};
  return *v;
}

}  // namespace

// Status 2 gives connected, no answer gives notalive, and 9 lies past the last state and gives the
// Failure "no VPN state 9".
QCoro::Task<Result<VPNState>> VPNContronller::getState() {
  auto data = co_await getServiceData();
  if (!data) co_return Failure{data.error()};
  if (!*data) co_return VPNState::notalive;
  auto n = member(**data, "status");
  if (!n) co_return Failure{n.error()};
  auto state = vpnStateAt(*n);
  if (!state) co_return Failure{"no VPN state " + QString::number(*n)};
  co_return *state;
}

// noError also stands for an unreachable port, so only getState tells whether a tunnel is there.
// Error number 2 is a Failure.
QCoro::Task<Result<VPNError>> VPNContronller::getError() {
  auto data = co_await getServiceData();
  if (!data) co_return Failure{data.error()};
  if (!*data) co_return VPNError::noError;
  auto n = member(**data, "error");
  if (!n) co_return Failure{n.error()};
  auto error = vpnErrorAt(*n);
  if (!error) co_return Failure{"no VPN error " + QString::number(*n)};
  co_return *error;
}

// Both counters must be readable: a reply with one bad counter is a Failure, not a partial sum.
QCoro::Task<Result<int64_t>> VPNContronller::getVPNDataUsage() {
  auto data = co_await getServiceData();
  if (!data) co_return Failure{data.error()};
  if (!*data) co_return int64_t{0};
  auto in = member(**data, "data_in");
  auto out = member(**data, "data_out");
  if (!in) co_return Failure{in.error()};
  if (!out) co_return Failure{out.error()};
  co_return *in + *out;
}

// Five rounds per second match the default 200 ms pause: 3 seconds means up to 15 polls, plus the
// time the exchanges take. With 0 seconds nothing is polled and the result is notalive.
QCoro::Task<Result<VPNState>> VPNContronller::waitVpnState(int seconds,
                                                           std::function<void(VPNState)> onState) {
  VPNState last = VPNState::notalive;
  for (int round = 0; round < 5 * seconds; ++round) {
    co_await QCoro::sleepFor(pollInterval);
    auto state = co_await getState();
    // A bad reply ends the wait, but an unreachable port reads as notalive and polling goes on, so
    // a core still coming up is waited for.
    if (!state) co_return Failure{state.error()};
    last = *state;
    // Called after every successful poll, including the last and those where the state has not
    // changed.
    if (onState) onState(last);
    if (last == VPNState::connected || last == VPNState::closed) break;
  }
  co_return last;
}

// Crash logs are the service's: it shows them only to users allowed to run
// the VPN, where the control port is open to every local user.
QCoro::Task<Result<std::optional<QStringList>>> VPNContronller::getCrashLog() {
  auto logs = co_await VPNControllerDesktop::instance().crashLogs();
  co_return logs;
}

// None when the service does not answer; an empty text when it answers with anything but 200.
QCoro::Task<std::optional<QString>> VPNContronller::getCrashLogContent(QString name) {
  auto text = co_await VPNControllerDesktop::instance().crashLog(name);
  co_return text;
}

}  // namespace zv::app
