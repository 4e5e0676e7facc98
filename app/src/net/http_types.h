#pragma once
// One HTTP exchange as the transports see it.

#include <qcoro/qcorotask.h>

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>
#include <QUrl>

namespace zv::net {

using HeaderPairs = QList<QPair<QByteArray, QByteArray>>;

struct HttpRequest {
  QByteArray method = "GET";
  QUrl url;
  HeaderPairs headers;
  QByteArray body;
  // Bound on the whole exchange when positive; none otherwise.
  int timeoutMs = 0;
};

struct HttpResponse {
  // 0 when no reply arrived; `error` then says why.
  int status = 0;
  HeaderPairs headers;
  QByteArray body;
  QString error;

  // Every value of a header, names compared without case.
  QList<QByteArray> values(const QByteArray& name) const;
};

class HttpTransport {
 public:
  virtual ~HttpTransport() = default;
  virtual QCoro::Task<HttpResponse> send(HttpRequest request) = 0;
};

}  // namespace zv::net
