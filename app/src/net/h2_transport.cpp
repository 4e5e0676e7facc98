#include "net/h2_transport.h"

namespace zv::net {
namespace {
HttpResponse dropped() {
  HttpResponse r;
  r.error = "connection dropped";
  return r;
}
}  // namespace

H2Transport::H2Transport(QString host, quint16 port, AddressResolver resolver, int idleMs)
    : host_(std::move(host)), port_(port), resolver_(std::move(resolver)), idleMs_(idleMs) {}

H2Transport::~H2Transport() {
  if (conn_) conn_->deleteLater();
}

QCoro::Task<HttpResponse> H2Transport::send(HttpRequest request) {
  using State = H2Connection::State;
  QPointer<H2Connection> conn = conn_;
  State state = conn ? conn->state() : State::Closed;
  if (state == State::Connecting) {
    state = co_await conn->settled();
  } else if (state != State::Ready) {
    if (conn_) conn_->deleteLater();
    conn = conn_ = new H2Connection(host_, port_, idleMs_);
    ++opened_;
    std::optional<QString> ip;
    if (resolver_) ip = co_await resolver_(host_);
    if (!conn) co_return dropped();
    QString address = ip.value_or(host_);
    state = co_await conn->open(std::move(address));
  }
  if (!conn) co_return dropped();
  if (state == State::NotH2) {
    lastRoute_ = "http/1.1";
    co_return co_await fallback_.send(std::move(request));
  }
  if (state != State::Ready) {
    HttpResponse r;
    r.error = conn->lastError();
    co_return r;
  }
  lastRoute_ = "h2 " + conn->peerAddress();
  co_return co_await conn->request(std::move(request));
}

}  // namespace zv::net
