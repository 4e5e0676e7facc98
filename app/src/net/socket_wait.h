#pragma once
// Waiting on a TCP socket for the first of: data, the peer's close, an
// error, or a time-out.

#include <qcoro/qcorotask.h>

#include <QTcpSocket>
#include <chrono>
#include <optional>

namespace zv::net {

// Connects; true once connected, false on an error or after `timeout`
// (the socket is then aborted).
QCoro::Task<bool> connectWithin(QTcpSocket& socket, const QString& host, quint16 port,
                                std::chrono::milliseconds timeout);

// True when data or the end of the connection came before `timeout`.
QCoro::Task<bool> waitForDataOrClose(QTcpSocket& socket, std::chrono::milliseconds timeout);

// Reads until the peer closes, at most `max` bytes (more are left unread);
// none when `timeout` passes first (the socket is then aborted).
QCoro::Task<std::optional<QByteArray>> readUntilClose(QTcpSocket& socket, qint64 max,
                                                     std::chrono::milliseconds timeout);

}  // namespace zv::net
