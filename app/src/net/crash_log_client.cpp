/*
 * Fetches crash logs from the tunnel core: both reads send one JSON command through exchange(),
 * which collects the answer on a connection of its own, and then decode the bytes.
 */
#include "net/crash_log_client.h"

#include <qcoro/qcoronetwork.h>

#include <QElapsedTimer>
#include <QHostAddress>
#include <QTcpSocket>
#include <nlohmann/json.hpp>

#include "core/applog.h"

namespace zv::net {

namespace {
constexpr int kConnectMs = 500;
// A core that accepts and never closes must not hold a page forever.
constexpr int kReplyMs = 5000;
}  // namespace

// Ends at the peer's close, at kMaxReply bytes or after kReplyMs. In the last two cases the bytes
// so far are returned like a full reply, so text can be cut.
QCoro::Task<std::optional<QByteArray>> CrashLogClient::exchange(QByteArray request) const {
  QTcpSocket sock;
  auto s = qCoro(sock);
  if (!co_await s.connectToHost(QHostAddress(host_), port_, QIODevice::ReadWrite,
                                std::chrono::milliseconds(kConnectMs))) {
    co_return std::nullopt;
  }
  sock.write(request);
  QByteArray out;
  QElapsedTimer t;
  t.start();
  while (out.size() < kMaxReply && t.elapsed() < kReplyMs) {
    if (sock.bytesAvailable() == 0) {
      if (sock.state() != QAbstractSocket::ConnectedState) break;
      // Waits for what is left of the limit: after 4200 ms, up to 800 ms more.
      co_await s.waitForReadyRead(std::chrono::milliseconds(qMax<qint64>(1, kReplyMs - t.elapsed())));
      // Data may arrive together with the close, so unread bytes are taken first.
      if (sock.bytesAvailable() == 0 && sock.state() != QAbstractSocket::ConnectedState) break;
      continue;
    }
    out += sock.read(kMaxReply - out.size());
  }
  sock.abort();
  co_return out;
}

QCoro::Task<std::optional<QStringList>> CrashLogClient::getCrashLog() const {
  auto bytes = co_await exchange(QByteArrayLiteral("{\"cmd\":\"list_log\"}"));
  if (!bytes) co_return std::nullopt;
  QString text = QString::fromUtf8(*bytes);
  app::log("crash logs: " + text);
  auto j = nlohmann::json::parse(bytes->toStdString(), nullptr, false);
  if (!j.is_array()) co_return std::nullopt;
  QStringList names;
  for (const auto& v : j) {
    // One entry that is not text refuses the whole list.
    if (!v.is_string()) co_return std::nullopt;
    names << QString::fromStdString(v.get<std::string>());
  }
  co_return names;
}

QCoro::Task<std::optional<QString>> CrashLogClient::getCrashLogContent(QString name) const {
  // Serializing through the library escapes quotes and backslashes in the name.
  nlohmann::json req{{"cmd", "read_log"}, {"arg", name.toStdString()}};
  auto bytes = co_await exchange(QByteArray::fromStdString(req.dump()));
  if (!bytes) co_return std::nullopt;
  co_return QString::fromUtf8(*bytes);
}

}  // namespace zv::net
