#include "net/h2_transport.h"

#include <QDeadlineTimer>
#include <algorithm>

namespace zv::net {
namespace {
HttpResponse failed(const QString& error) {
  HttpResponse r;
  r.error = error;
  return r;
}

// A part that ran out of the time left names the request's whole limit.
HttpResponse withLimit(HttpResponse r, int limit) {
  if (r.status == 0 && r.error.startsWith("timed out")) r.error = timedOutText(limit);
  return r;
}

// What is left of the request's time, at least 1 ms; 0 (no limit) stays 0.
int remainingMs(const QDeadlineTimer& deadline) {
  if (deadline.isForever()) return 0;
  return static_cast<int>(std::max<qint64>(1, deadline.remainingTime()));
}
}  // namespace

H2Transport::H2Transport(QString host, quint16 port, AddressResolver resolver, int idleMs)
    : host_(std::move(host)), port_(port), resolver_(std::move(resolver)), idleMs_(idleMs) {}

H2Transport::~H2Transport() {
  if (conn_) conn_->deleteLater();
}

// The request's time limit covers the whole exchange: the name lookup (itself
// bounded), the connection and handshake, and the stream.
QCoro::Task<HttpResponse> H2Transport::send(HttpRequest request) {
  using State = H2Connection::State;
  const int limit = request.timeoutMs;
  QDeadlineTimer deadline(limit > 0 ? QDeadlineTimer(limit) : QDeadlineTimer::Forever);
  QPointer<H2Connection> conn = conn_;
  State state = conn ? conn->state() : State::Closed;
  if (state == State::Connecting) {
    // Bounded by the time limit of the request that opens it.
    state = co_await conn->settled();
  } else if (state != State::Ready) {
    if (conn_) conn_->deleteLater();
    conn = conn_ = new H2Connection(host_, port_, idleMs_);
    ++opened_;
    std::optional<QString> ip;
    if (resolver_) ip = co_await resolver_(host_);
    if (!conn) co_return failed("connection dropped");
    if (deadline.hasExpired()) {
      conn->deleteLater();
      co_return failed(timedOutText(limit));
    }
    QString address = ip.value_or(host_);
    state = co_await conn->open(std::move(address), remainingMs(deadline));
  }
  if (!conn) co_return failed("connection dropped");
  if (state == State::NotH2) {
    lastRoute_ = "http/1.1";
    if (deadline.hasExpired()) co_return failed(timedOutText(limit));
    request.timeoutMs = remainingMs(deadline);
    HttpResponse r = co_await fallback_.send(std::move(request));
    co_return withLimit(std::move(r), limit);
  }
  if (state != State::Ready) co_return withLimit(failed(conn->lastError()), limit);
  if (deadline.hasExpired()) co_return failed(timedOutText(limit));
  lastRoute_ = "h2 " + conn->peerAddress();
  HttpResponse r = co_await conn->request(std::move(request), remainingMs(deadline));
  co_return withLimit(std::move(r), limit);
}

}  // namespace zv::net
