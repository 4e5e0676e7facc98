#include "ui/tunnel_control.h"

#include <qcoro/qcoroabstractsocket.h>
#include <qcoro/qcorotimer.h>

#include <QDeadlineTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTcpSocket>
#include <QTimer>
#include <QUrl>

#include "core/applog.h"
#include "net/http1_transport.h"

namespace zv::ui {
namespace {
std::shared_ptr<TunnelControl>& slot() {
  static std::shared_ptr<TunnelControl> control = std::make_shared<LocalTunnelControl>();
  return control;
}
constexpr int kStatusConnected = 2;
}  // namespace

std::shared_ptr<TunnelControl> TunnelControl::current() { return slot(); }
void TunnelControl::setCurrent(std::shared_ptr<TunnelControl> control) {
  slot() = control ? std::move(control) : std::make_shared<LocalTunnelControl>();
}

LocalTunnelControl::LocalTunnelControl(QString host, int statusPort, QString serviceBase)
    : host_(std::move(host)), statusPort_(statusPort), serviceBase_(std::move(serviceBase)) {}

QCoro::Task<int> LocalTunnelControl::status() {
  QTcpSocket socket;
  auto io = qCoro(socket);
  if (!co_await io.connectToHost(host_, quint16(statusPort_), QIODevice::ReadWrite,
                                 QAbstractSocket::AnyIPProtocol,
                                 std::chrono::milliseconds(kConnectTimeoutMs))) {
    co_return -1;
  }
  socket.write(R"({"cmd":"status"})");
  QByteArray reply;
  QDeadlineTimer deadline(kReplyTimeoutMs);
  // Wakes the loop on new bytes, on the close, or at the deadline.
  QTimer wake;
  wake.setSingleShot(true);
  QObject::connect(&socket, &QTcpSocket::readyRead, &wake, [&wake] { wake.start(0); });
  QObject::connect(&socket, &QTcpSocket::disconnected, &wake, [&wake] { wake.start(0); });
  // Until the core closes, within a time and size bound: a port that
  // keeps talking or never closes reads as no answer.
  while (true) {
    reply += socket.readAll();
    if (reply.size() > kMaxReplyBytes) co_return -1;
    if (socket.state() != QAbstractSocket::ConnectedState) break;
    qint64 left = deadline.remainingTime();
    if (left <= 0) co_return -1;
    wake.start(int(left));
    co_await wake;
  }
  reply += socket.readAll();
  if (reply.size() > kMaxReplyBytes) co_return -1;
  QJsonParseError err;
  QJsonDocument doc = QJsonDocument::fromJson(reply, &err);
  if (err.error != QJsonParseError::NoError || !doc.isObject()) co_return -1;
  QJsonValue v = doc.object().value(QStringLiteral("status"));
  if (!v.isDouble()) co_return -1;
  double d = v.toDouble();
  if (d != int(d)) co_return -1;
  co_return int(d);
}

QCoro::Task<bool> LocalTunnelControl::connected() {
  int s = co_await status();
  co_return s == kStatusConnected;
}

void LocalTunnelControl::stop() { postStop(); }

QCoro::Task<void> LocalTunnelControl::postStop() {
  net::Http1Transport transport;
  net::HttpRequest req;
  req.method = "POST";
  req.url = QUrl(serviceBase_ + "/stop");
  net::HttpResponse r = co_await transport.send(req);
  if (r.status != 200) {
    app::log("VPN service response error: " + QString::number(r.status));
  }
}

}  // namespace zv::ui
