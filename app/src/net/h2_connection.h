#pragma once
// One HTTP/2 connection over TLS: TCP to a chosen address, the host name as
// TLS server name and for certificate checks, only "h2" offered. Streams of
// several requests share it; it closes itself after 15 s without a stream.

#include <QObject>
#include <QSslSocket>
#include <QTimer>
#include <map>
#include <memory>

#include "net/http_types.h"

struct nghttp2_session;

namespace zv::net {

class H2Connection : public QObject {
  Q_OBJECT
 public:
  enum class State { Fresh, Connecting, Ready, NotH2, Closed };

  H2Connection(QString host, quint16 port, int idleMs, QObject* parent = nullptr);
  ~H2Connection() override;

  // Connects to `address` and completes the TLS handshake within `timeoutMs`
  // (0: no limit). Ends in Ready, NotH2 (the server chose no "h2") or Closed
  // (see lastError()).
  QCoro::Task<State> open(QString address, int timeoutMs = 0);
  // Waits until a connection another request is opening is settled.
  QCoro::Task<State> settled();
  // One stream, answered within `timeoutMs` (0: no limit) or failed as timed out.
  QCoro::Task<HttpResponse> request(HttpRequest request, int timeoutMs = 0);

  State state() const { return state_; }
  QString lastError() const { return error_; }
  QString peerAddress() const;

 signals:
  void openSettled();

 private:
  struct Stream;
  friend struct Callbacks;

  void onReadyRead();
  void flush();
  void fail(const QString& error);
  void finishStream(int32_t id, uint32_t errorCode);
  void armIdle();
  void timeOutStream(int32_t id, int timeoutMs, quint64 receivedAtStart);
  void settle(State s);

  QString host_;
  quint16 port_;
  State state_ = State::Fresh;
  QString error_;
  QSslSocket* socket_ = nullptr;
  nghttp2_session* session_ = nullptr;
  std::map<int32_t, std::unique_ptr<Stream>> streams_;
  QTimer idle_;
  // Bytes received on the connection so far.
  quint64 received_ = 0;
};

}  // namespace zv::net
