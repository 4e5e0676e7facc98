/*
 * Gives coroutines time-limited connect, wait and read operations on a QTcpSocket. All of them
 * suspend in nextEvent and then look at the socket again, since a wake-up says only that something
 * changed. Sockets are held by reference and must outlive the awaited task.
 */
#include "net/socket_wait.h"

#include <qcoro/qcorofuture.h>

#include <QElapsedTimer>
#include <QFuture>
#include <QPromise>
#include <QTimer>
#include <memory>

namespace zv::net {

namespace {

// Resumes on the first change of the socket (data, state, error) or the
// time-out, whichever comes first.
QCoro::Task<void> nextEvent(QTcpSocket& socket, std::chrono::milliseconds timeout) {
  auto promise = std::make_shared<QPromise<void>>();
  promise->start();
  QFuture<void> future = promise->future();
  auto finish = [promise] {
    if (!promise->future().isFinished()) promise->finish();
  };
  QTimer timer;
  timer.setSingleShot(true);
  // Declared after the timer, so it is destroyed first and cuts all connections when the coroutine
  // ends.
  QObject context;
  QObject::connect(&socket, &QTcpSocket::readyRead, &context, finish);
  QObject::connect(&socket, &QTcpSocket::disconnected, &context, finish);
  QObject::connect(&socket, &QTcpSocket::errorOccurred, &context, finish);
  QObject::connect(&socket, &QTcpSocket::stateChanged, &context, finish);
  QObject::connect(&timer, &QTimer::timeout, &context, finish);
  timer.start(timeout);
  co_await future;
}

}  // namespace

QCoro::Task<bool> connectWithin(QTcpSocket& socket, const QString& host, quint16 port,
                                std::chrono::milliseconds timeout) {
  QElapsedTimer clock;
  clock.start();
  socket.connectToHost(host, port);
  // Host lookup and connecting each raise a state change, so one wake-up is not enough.
  // Recomputing the time left keeps the total within `timeout`: after 300 of 1000 ms, the next
  // wait gets 700.
  while (socket.state() != QAbstractSocket::ConnectedState &&
         socket.state() != QAbstractSocket::UnconnectedState) {
    auto left = timeout - std::chrono::milliseconds(clock.elapsed());
    if (left <= std::chrono::milliseconds(0)) break;
    co_await nextEvent(socket, left);
  }
  if (socket.state() == QAbstractSocket::ConnectedState) co_return true;
  socket.abort();
  co_return false;
}

// Returns true for a closed socket too, so the caller must still check for data; false means
// neither data nor a close was seen.
QCoro::Task<bool> waitForDataOrClose(QTcpSocket& socket, std::chrono::milliseconds timeout) {
  auto ready = [&socket] {
    return socket.bytesAvailable() > 0 || socket.state() != QAbstractSocket::ConnectedState;
  };
  if (!ready()) co_await nextEvent(socket, timeout);
  co_return ready();
}

// Ends at the peer's close or at `max` bytes, whichever comes first, and returns what was read.
// Running out of time discards the partial data and returns none.
QCoro::Task<std::optional<QByteArray>> readUntilClose(QTcpSocket& socket, qint64 max,
                                                     std::chrono::milliseconds timeout) {
  QElapsedTimer clock;
  clock.start();
  QByteArray data;
  while (true) {
    data += socket.read(max - data.size());
    if (socket.state() != QAbstractSocket::ConnectedState) {
      // Picks up bytes still buffered when the connection closed.
      data += socket.read(max - data.size());
      break;
    }
    if (data.size() >= max) break;
    auto left = timeout - std::chrono::milliseconds(clock.elapsed());
    if (left <= std::chrono::milliseconds(0)) {
      socket.abort();
      co_return std::nullopt;
    }
    co_await waitForDataOrClose(socket, left);
  }
  socket.close();
  co_return data;
}

}  // namespace zv::net
