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
#include "vpn/vpn_controller_desktop.h"

namespace zv::app {
namespace {

using namespace std::chrono_literals;
using model::Json;

// Replies of the control port are small; crash logs are the largest thing it
// may send. Anything beyond is cut off and fails to decode.
constexpr qint64 kMaxReply = 8 << 20;
constexpr qint64 kMaxStatusReply = 64 << 10;

// Dart-like list forms for the log lines: [a, b] and {a, b}.
QString joined(const QStringList& items, const char* open, const char* close) {
  return QString(open) + items.join(", ") + close;
}

std::vector<model::ServerMeta> sortedByDelay(const std::vector<model::ServerMeta>& meta) {
  std::vector<model::ServerMeta> out = meta;
  std::stable_sort(out.begin(), out.end(),
                   [](const auto& a, const auto& b) { return a.delay < b.delay; });
  return out;
}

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
  body["donotRoute"] = Json::array();
  for (const QString& ip : doNotRoute) body["donotRoute"].push_back(ip.toStdString());
  body["settings"] = RouteSetting::getInstance().toJson();
  body["is_debug"] = Global::isDebug;
  return body;
}

VPNContronller::VPNContronller()
    : host(DeploySettings::current().controlHost),
      port(static_cast<quint16>(DeploySettings::current().controlPort)) {}

QCoro::Task<std::optional<VPNErrorInfo>> VPNContronller::startDaemonService(
    std::function<void()> onStarting) {
  // Named values only in co_await expressions (see vpn_controller_desktop.cpp).
  auto error = co_await VPNControllerDesktop::instance().startDaemonService(onStarting);
  co_return error;
}

QCoro::Task<std::optional<VPNErrorInfo>> VPNContronller::vpnStart(QString token,
                                                                  const model::Server& primary,
                                                                  const model::Server& backup) {
  auto body = buildStartRequest(token, primary, backup);
  if (!body) co_return VPNErrorInfo{body.error()};
  log(QString::fromStdString("data: " + VPNControllerDesktop::loggable(*body)));
  const Json request = *body;
  auto error = co_await VPNControllerDesktop::instance().vpnStart(request);
  co_return error;
}

QCoro::Task<void> VPNContronller::vpnStop() { co_await VPNControllerDesktop::instance().vpnStop(); }

QCoro::Task<std::optional<QByteArray>> VPNContronller::exchange(QByteArray request) {
  QTcpSocket socket;
  if (!co_await net::connectWithin(socket, host, port, 500ms)) co_return std::nullopt;
  socket.write(request);
  QElapsedTimer clock;
  clock.start();
  QByteArray reply;
  while (true) {
    reply += socket.read(kMaxReply - reply.size());
    if (socket.state() != QAbstractSocket::ConnectedState) {
      reply += socket.read(kMaxReply - reply.size());
      break;
    }
    if (reply.size() >= kMaxReply) break;
    auto left = readTimeout - std::chrono::milliseconds(clock.elapsed());
    if (left <= 0ms) {
      log("control port: no reply within " + QString::number(readTimeout.count()) + " ms");
      socket.abort();
      co_return std::nullopt;
    }
    co_await net::waitForDataOrClose(socket, left);
  }
  socket.close();
  co_return reply;
}

QCoro::Task<Result<std::optional<Json>>> VPNContronller::getServiceData() {
  const QByteArray request = R"({"cmd":"status"})";
  auto bytes = co_await exchange(request);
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

QCoro::Task<Result<VPNState>> VPNContronller::waitVpnState(int seconds,
                                                           std::function<void(VPNState)> onState) {
  VPNState last = VPNState::notalive;
  for (int round = 0; round < 5 * seconds; ++round) {
    co_await QCoro::sleepFor(pollInterval);
    auto state = co_await getState();
    if (!state) co_return Failure{state.error()};
    last = *state;
    if (onState) onState(last);
    if (last == VPNState::connected || last == VPNState::closed) break;
  }
  co_return last;
}

QCoro::Task<Result<std::optional<QStringList>>> VPNContronller::getCrashLog() {
  const QByteArray request = R"({"cmd":"list_log"})";
  auto bytes = co_await exchange(request);
  if (!bytes) co_return std::optional<QStringList>();
  log("crash logs: " + QString::fromUtf8(*bytes));
  Json j = Json::parse(bytes->constData(), bytes->constData() + bytes->size(), nullptr, false);
  if (j.is_discarded() || !j.is_array()) co_return Failure{"crash log list is not a JSON array"};
  QStringList names;
  for (const auto& e : j) {
    if (!e.is_string()) co_return Failure{"crash log list holds a value that is not a text"};
    names << QString::fromStdString(e.get<std::string>());
  }
  co_return std::optional<QStringList>(names);
}

QCoro::Task<std::optional<QString>> VPNContronller::getCrashLogContent(QString name) {
  Json req = Json::object();
  req["cmd"] = "read_log";
  req["arg"] = name.toStdString();
  const QByteArray request = QByteArray::fromStdString(req.dump());
  auto bytes = co_await exchange(request);
  if (!bytes) co_return std::nullopt;
  co_return QString::fromUtf8(*bytes);
}

}  // namespace zv::app
