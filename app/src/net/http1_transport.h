#pragma once
// HTTP/1.1 over Qt's network access manager, plain or over TLS with the
// system's name resolution. Cookies and redirects are left to the caller.

#include <QNetworkAccessManager>
#include <memory>

#include "net/http_types.h"

namespace zv::net {

class Http1Transport : public HttpTransport {
 public:
  Http1Transport();
  ~Http1Transport() override;
  QCoro::Task<HttpResponse> send(HttpRequest request) override;

 private:
  std::unique_ptr<QNetworkAccessManager> manager_;
};

}  // namespace zv::net
