/*
 * Carries out one request and reply with the local service over a fresh socket. The order matters:
 * connect, check the peer, and only then write, since the request may hold a secret. Failures come
 * back in the reply's error with status 0, so callers look there first.
 */
#include "vpn/local_http.h"

#include <QElapsedTimer>
#include <QTcpSocket>

#include "core/applog.h"
#include "net/socket_wait.h"
#include "platform/platform.h"

namespace zv::app {

namespace {

// Crash logs are the largest replies (a log's last 256 KiB).
constexpr qint64 kMaxReply = 4 << 20;

}  // namespace

QString untrustedServiceText() { return QStringLiteral("本地服务异常：端口被其他程序占用，请重启电脑后重试"); }

QCoro::Task<LocalReply> localServiceRequest(QUrl base, QByteArray method, QString path, QByteArray body,
                                            int timeoutMs) {
  LocalReply out;
  const QString host = base.host();
  const int port = base.port(80);
  QElapsedTimer clock;
  clock.start();
  // Connecting and reading share one budget: if 1200 of 5000 ms are gone, 3800 remain. It stops at
  // 0 instead of turning negative.
  auto left = [&] { return std::chrono::milliseconds(qMax<qint64>(0, timeoutMs - clock.elapsed())); };
  QTcpSocket socket;
  if (!co_await net::connectWithin(socket, host, quint16(port), left())) {
    out.error = socket.errorString().isEmpty() ? QStringLiteral("cannot connect") : socket.errorString();
    co_return out;
  }
  const QString why = co_await platform::untrustedLoopbackPeer(socket);
  if (!why.isEmpty()) {
    log("local service check failed: " + why);
    socket.abort();
    out.untrusted = true;
    out.error = why;
    co_return out;
  }
  QByteArray request = method + ' ' + path.toUtf8() + " HTTP/1.1\r\nHost: " + host.toUtf8() + ':' +
                       QByteArray::number(port) + "\r\nConnection: close\r\n";
  if (!body.isEmpty()) request += "Content-Type: application/json\r\n";
  // A POST states its length even when the body is empty, which gives "Content-Length: 0".
  if (!body.isEmpty() || method == "POST") request += "Content-Length: " + QByteArray::number(body.size()) + "\r\n";
  request += "\r\n" + body;
  socket.write(request);
  auto got = co_await net::readUntilClose(socket, kMaxReply, left());
  if (!got) {
    out.error = QStringLiteral("no reply within %1 ms").arg(timeoutMs);
    co_return out;
  }
  const QByteArray& reply = *got;
  const int headEnd = reply.indexOf("\r\n\r\n");
  // Twelve characters reach to the end of the status code: in "HTTP/1.1 200" it starts at offset
  // 9.
  if (!reply.startsWith("HTTP/1.") || headEnd < 0 || reply.size() < 12) {
    out.error = QStringLiteral("not an HTTP reply");
    co_return out;
  }
  bool ok = false;
  const int status = reply.mid(9, 3).toInt(&ok);
  if (!ok) {
    out.error = QStringLiteral("not an HTTP reply");
    co_return out;
  }
  out.status = status;
  out.body = reply.mid(headEnd + 4);
  for (const QByteArray& line : reply.left(headEnd).split('\n')) {
    if (!line.toLower().startsWith("content-length:")) continue;
    // The stated length can only shorten the body: 10 stated and 12 received leaves 10. An
    // unreadable or negative number is ignored.
    const qint64 n = line.mid(15).trimmed().toLongLong(&ok);
    if (ok && n >= 0 && n < out.body.size()) out.body.truncate(n);
  }
  co_return out;
}

}  // namespace zv::app
