#include "net/http1_transport.h"

#include <qcoro/qcoronetworkreply.h>

#include <QNetworkCookie>
#include <QNetworkCookieJar>
#include <QNetworkReply>
#include <QPointer>
#include <QTimer>

#include "net/tls.h"

namespace zv::net {
namespace {

// The session manages the cookie header itself; the manager must neither
// store nor add cookies.
class NoCookies : public QNetworkCookieJar {
 public:
  using QNetworkCookieJar::QNetworkCookieJar;
  QList<QNetworkCookie> cookiesForUrl(const QUrl&) const override { return {}; }
  bool setCookiesFromUrl(const QList<QNetworkCookie>&, const QUrl&) override { return false; }
};

}  // namespace

Http1Transport::Http1Transport() : manager_(std::make_unique<QNetworkAccessManager>()) {
  manager_->setCookieJar(new NoCookies(manager_.get()));
  manager_->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
}

Http1Transport::~Http1Transport() = default;

QCoro::Task<HttpResponse> Http1Transport::send(HttpRequest request) {
  QNetworkRequest req(request.url);
  for (const auto& header : request.headers) req.setRawHeader(header.first, header.second);
  req.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
  req.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
  req.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
  req.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
  if (request.url.scheme() == "https") req.setSslConfiguration(tlsConfiguration());
  if (request.timeoutMs > 0) req.setTransferTimeout(request.timeoutMs);

  QNetworkReply* raw = request.method == "GET" && request.body.isEmpty()
                           ? manager_->get(req)
                           : manager_->sendCustomRequest(req, request.method, request.body);
  QPointer<QNetworkReply> reply = raw;
  // The whole exchange is bounded, not only the pauses between bytes: a peer
  // that trickles a byte now and then must not hold the request either.
  bool timedOut = false;
  QTimer limit;
  limit.setSingleShot(true);
  QObject::connect(&limit, &QTimer::timeout, raw, [raw, &timedOut] {
    timedOut = true;
    // Queued: the abort resumes this coroutine, which ends and destroys the
    // timer; that must not happen while the timer is still emitting.
    QMetaObject::invokeMethod(raw, &QNetworkReply::abort, Qt::QueuedConnection);
  });
  if (request.timeoutMs > 0) limit.start(request.timeoutMs);
  co_await qCoro(raw).waitForFinished();
  limit.stop();
  HttpResponse out;
  if (!reply) {
    out.error = "request aborted";
    co_return out;
  }
  QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
  if (timedOut) {
    out.error = timedOutText(request.timeoutMs);
  } else if (!status.isValid()) {
    out.error = reply->errorString();
  } else if (reply->error() != QNetworkReply::NoError && status.toInt() < 300) {
    // A success status whose body could not be read whole (connection lost
    // mid-body, or a compressed body refused by the decompression safety
    // check): no usable reply.
    out.error = reply->errorString();
  } else {
    out.status = status.toInt();
    out.body = reply->readAll();
    // The manager folds repeated headers into one value; Set-Cookie lines are
    // joined by newlines, which is split back here.
    for (const auto& header : reply->rawHeaderPairs()) {
      if (header.first.compare("set-cookie", Qt::CaseInsensitive) == 0) {
        for (const QByteArray& line : header.second.split('\n')) {
          out.headers.append(qMakePair(header.first, line));
        }
      } else {
        out.headers.append(header);
      }
    }
  }
  reply->deleteLater();
  co_return out;
}

}  // namespace zv::net
