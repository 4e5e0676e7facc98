#pragma once
// HTTPS for one backend endpoint: HTTP/2 on a connection to the address the
// resolver gives (host name kept for TLS), and, when the server does not take
// "h2", the same request at once over HTTP/1.1 with the system's resolution.

#include <QPointer>
#include <functional>
#include <optional>

#include "net/h2_connection.h"
#include "net/http1_transport.h"

namespace zv::net {

using AddressResolver = std::function<QCoro::Task<std::optional<QString>>(QString host)>;

class H2Transport : public HttpTransport {
 public:
  H2Transport(QString host, quint16 port, AddressResolver resolver, int idleMs = 15000);
  ~H2Transport() override;
  QCoro::Task<HttpResponse> send(HttpRequest request) override;

  // How the last request went out: "h2 <address>" or "http/1.1"; for tests and logs.
  QString lastRoute() const { return lastRoute_; }
  // TLS connections opened so far.
  int connectionsOpened() const { return opened_; }

 private:
  QString host_;
  quint16 port_;
  AddressResolver resolver_;
  int idleMs_;
  QPointer<H2Connection> conn_;
  Http1Transport fallback_;
  QString lastRoute_;
  int opened_ = 0;
};

}  // namespace zv::net
