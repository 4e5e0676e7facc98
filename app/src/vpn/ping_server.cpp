#include "vpn/ping_server.h"

#include <QElapsedTimer>
#include <QTcpSocket>

#include "core/applog.h"
#include "net/socket_wait.h"

namespace zv::app {
namespace {

const char kProbe[] = {0x03, 0x08, 0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};

}  // namespace

std::chrono::milliseconds PingServer::connectTimeout{5000};
std::chrono::milliseconds PingServer::readTimeout{5000};

int64_t PingServer::halfRounded(int64_t elapsedMs) {
  // n / 2 lies on a half exactly when n is odd; away from zero is then up
  // for positive n and down for negative n.
  return elapsedMs >= 0 ? (elapsedMs + 1) / 2 : -((-elapsedMs + 1) / 2);
}

QCoro::Task<int64_t> PingServer::ping(model::ServerMeta& meta) {
  if (meta.vpn_type != "tcp_socks") co_return model::kUnmeasuredDelay;
  co_return co_await tcpPing(meta);
}

QCoro::Task<int64_t> PingServer::tcpPing(model::ServerMeta& meta) {
  auto fail = [&meta](const QString& error) {
    log("Error connecting to server: " + error);
    meta.delay = model::kUnmeasuredDelay;
    return meta.delay;
  };
  const QString address = QString::fromStdString(meta.address);
  const qsizetype colon = address.lastIndexOf(':');
  bool ok = false;
  const uint port = colon < 0 ? 0 : address.mid(colon + 1).toUInt(&ok, 10);
  if (colon <= 0 || !ok || port == 0 || port > 65535) {
    co_return fail("no valid port in " + address);
  }
  QString host = address.left(colon);
  if (host.startsWith('[') && host.endsWith(']')) host = host.mid(1, host.size() - 2);

  QTcpSocket socket;
  if (!co_await net::connectWithin(socket, host, static_cast<quint16>(port), connectTimeout)) {
    QString why = socket.error() == QAbstractSocket::UnknownSocketError ? "connect timed out"
                                                                        : socket.errorString();
    co_return fail(why);
  }
  QElapsedTimer watch;
  watch.start();
  if (socket.write(kProbe, sizeof kProbe) != sizeof kProbe) co_return fail(socket.errorString());
  // The answer is not read: the first byte, or the close, ends the measurement.
  const bool answered = co_await net::waitForDataOrClose(socket, readTimeout);
  const int64_t elapsed = watch.elapsed();
  socket.abort();
  meta.delay = answered ? halfRounded(elapsed) : kTimedOutDelay;
  co_return meta.delay;
}

}  // namespace zv::app
