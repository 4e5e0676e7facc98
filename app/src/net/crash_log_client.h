#pragma once
// The two crash-log reads of the tunnel core's control port (127.0.0.1:5433):
// {"cmd":"list_log"} gives the log names, {"cmd":"read_log","arg":name} one
// log's text. One connection per read, as for the status read; nothing when
// the port cannot be reached.

#include <qcoro/qcorotask.h>

#include <QString>
#include <QStringList>
#include <optional>

namespace zv::net {

class CrashLogClient {
 public:
  // A reply past this many bytes is cut there (the core's own bound is lower).
  static constexpr qint64 kMaxReply = 1024 * 1024;

  explicit CrashLogClient(QString host = QStringLiteral("127.0.0.1"), quint16 port = 5433)
      : host_(std::move(host)), port_(port) {}

  // Names, or nullopt when the port cannot be reached or the answer is not a
  // JSON array of texts.
  QCoro::Task<std::optional<QStringList>> getCrashLog() const;
  // The log's text (UTF-8), or nullopt when the port cannot be reached.
  QCoro::Task<std::optional<QString>> getCrashLogContent(QString name) const;

  // The bytes the core sent before closing; nullopt without a connection.
  QCoro::Task<std::optional<QByteArray>> exchange(QByteArray request) const;

 private:
  QString host_;
  quint16 port_;
};

}  // namespace zv::net
