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

// How long one exchange may take in all, from the connection (and its name
// lookup) to the last byte of the reply. A peer that takes the connection and
// then says nothing would otherwise keep the request, and whatever waits for
// it (start-up's endpoint selection), waiting for ever.
inline constexpr int kRequestTimeoutMs = 15000;
// Form posts carry pictures and may take longer on a slow uplink.
inline constexpr int kUploadTimeoutMs = 120000;

struct HttpRequest {
  QByteArray method = "GET";
  QUrl url;
  HeaderPairs headers;
  QByteArray body;
  // 0: no limit.
  int timeoutMs = kRequestTimeoutMs;
};

// The failure text of an exchange that ran out of time.
QString timedOutText(int timeoutMs);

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
