/*
 * Sends JSON or form requests to one endpoint and reduces every outcome to a JSON object. create
 * picks the transport and base URL from the scheme; get and post build a request, and send merges
 * in the session headers, runs the attempts and decodes the reply. The session headers are shared
 * state: a reply that sets cookies changes what later requests carry. Objects must be owned by a
 * shared_ptr, as create arranges, because send calls shared_from_this.
 */
#include "net/session.h"

#include <qcoro/qcorotimer.h>

#include <QDateTime>
#include <QRandomGenerator>
#include <QUrlQuery>
#include <stdexcept>

#include "core/applog.h"
#include "net/h2_transport.h"
#include "net/http1_transport.h"

namespace zv::net {

qint64 localUtcOffsetSeconds() { return QDateTime::currentDateTime().offsetFromUtc(); }

std::shared_ptr<Session> Session::create(
    const QString& endpoint, const HeaderPairs& headers, std::optional<QString> ip,
    std::optional<int> port, CookieCallback onCookie,
    std::function<QCoro::Task<std::optional<QString>>(QString)> resolver) {
  // The constructor is private, so std::make_shared cannot be used here.
  std::shared_ptr<Session> s(new Session());
  s->endpoint_ = endpoint;
  int sep = endpoint.indexOf("://");
  s->host_ = sep >= 0 ? endpoint.mid(sep + 3) : endpoint;
  const QString scheme = sep >= 0 ? endpoint.left(sep).toLower() : QString();

  if (scheme == "https") {
    QUrl url(endpoint);
    s->transport_ = std::make_unique<H2Transport>(url.host(), static_cast<quint16>(url.port(443)),
                                                  std::move(resolver));
  } else {
    s->transport_ = std::make_unique<Http1Transport>();
  }

  s->headers_.set("content-Type", "application/json");
  // Applied after the default, so the caller's headers can replace the content type in any
  // spelling.
  for (const auto& [k, v] : headers) s->headers_.set(k, v);

  if (scheme == "https" || !ip) {
    s->baseUrl_ = endpoint;
  } else {
    s->baseUrl_ = "http://" + *ip + ":" + QString::number(port.value_or(80));
    s->headers_.set("Host", s->host_.toUtf8());
  }
  s->headers_.set("X-TimeZone", QByteArray::number(localUtcOffsetSeconds()));
  s->onCookie_ = std::move(onCookie);
  return s;
}

// A reply without Set-Cookie leaves the stored credentials alone. Otherwise the new cookie
// replaces the old one whole, and the authorization header is dropped in its favour.
void Session::updateCookie(const HttpResponse& response) {
  QList<QByteArray> values = response.values("set-cookie");
  if (values.isEmpty()) return;
  QByteArray value;
  if (values.size() == 1) {
    value = values.first();
  } else {
    // Several cookies: their name=value parts, joined as one Cookie header.
    QList<QByteArray> pairs;
    // "a=1; Path=/" and "b=2; Secure" become "a=1; b=2".
    for (const QByteArray& v : values) pairs << v.split(';').first().trimmed();
    value = pairs.join("; ");
  }
  if (onCookie_) onCookie_(QString::fromLatin1(value));
  headers_.remove("authorization");
  headers_.set("cookie", value);
}

void Session::clearSession() {
  headers_.remove("cookie");
  headers_.remove("authorization");
}

// `retry` is the total number of attempts, not the extra ones: 1 sends once, and 0 sends nothing
// and returns the not-reached failure.
QCoro::Task<Json> Session::send(HttpRequest request, int retry, bool logEndpoint) {
  auto self = shared_from_this();  // the session outlives its own requests
  // Whether any attempt had an answer from the backend itself (a reply that
  // was not JSON); when none had, the request never got through.
  bool answered = false;
  for (int attempt = 0; attempt < retry; ++attempt) {
    HttpRequest req = request;
    // Merged anew for each attempt, so a cookie changed during the pause is picked up. The
    // request's own headers win over the session's.
    HeaderList merged = headers_;
    for (const auto& header : request.headers) merged.set(header.first, header.second);
    req.headers = merged.pairs();
    HttpResponse r = co_await transport_->send(std::move(req));
    QString error;
    if (r.status == 0) {
      error = r.error;
      // A body refused while it was read (its decompression check) came
      // from the backend: the request got through.
      if (error.startsWith(QLatin1String("Decompression failed"))) answered = true;
    } else if (r.status >= 500) {
      // A 5xx reply neither updates the cookie nor counts as answered, even if its body is JSON.
      error = "HTTP status " + QString::number(r.status);
    } else {
      // Statuses below 500, 4xx included, end the loop once the body is a JSON object; the caller
      // has to check "statusCode".
      updateCookie(r);
      Json body = Json::parse(r.body.constData(), r.body.constData() + r.body.size(), nullptr,
                              /*allow_exceptions=*/false);
      // A parse error yields a discarded value, which is not an object either, so it takes the
      // retry path.
      if (body.is_object()) {
        // Overwrites a "statusCode" member the backend may have sent itself.
        body["statusCode"] = r.status;
        co_return body;
      }
      error = "HTTP status " + QString::number(r.status) + ": reply is not a JSON object";
      answered = true;
    }
    QString line = "network error: " + error + ", retry: " + QString::number(attempt);
    if (logEndpoint) line += ", remote server: " + endpoint_;
    app::log(line);
    co_await QCoro::sleepFor(std::chrono::seconds(1));
  }
  Json failed{{"statusCode", 500}};
  if (!answered) failed[kNotReached] = true;
  co_return failed;
}

QCoro::Task<Json> Session::get(QString path, QMap<QString, QString> args, int retry) {
  QUrl url(baseUrl_ + path);
  if (!args.isEmpty()) {
    QUrlQuery q;
    for (auto it = args.cbegin(); it != args.cend(); ++it) {
      // Encoded beforehand because QUrlQuery would leave a plus sign as it is, and servers
      // commonly read that as a space: "a+b" goes out as "a%2Bb".
      q.addQueryItem(QString::fromLatin1(QUrl::toPercentEncoding(it.key())),
                     QString::fromLatin1(QUrl::toPercentEncoding(it.value())));
    }
    url.setQuery(q.query(QUrl::FullyEncoded), QUrl::StrictMode);
  }
  HttpRequest req;
  req.url = url;
  co_return co_await send(std::move(req), retry, /*logEndpoint=*/true);
}

QCoro::Task<Json> Session::post(QString path, PostData data, HeaderPairs options, int retry) {
  // Checked before any coroutine starts, so the caller gets the error at once.
  if (auto* json = std::get_if<Json>(&data); json && !json->is_object()) {
    throw std::invalid_argument("post data must be a JSON object or a form");
  }
  HttpRequest req;
  req.method = "POST";
  req.url = QUrl(baseUrl_ + path);
  req.headers = options;
  if (auto* json = std::get_if<Json>(&data)) {
    // Invalid UTF-8 in a string is replaced by U+FFFD; the default handler would throw.
    req.body =
        QByteArray::fromStdString(json->dump(-1, ' ', false, Json::error_handler_t::replace));
  } else {
    const auto& form = std::get<MultipartForm>(data);
    QByteArray boundary = "zv-" + QByteArray::number(QRandomGenerator::global()->generate64(), 16);
    req.body = form.encode(boundary);
    HeaderList h;
    for (const auto& header : options) h.set(header.first, header.second);
    // Set last, so it overrides a content type from `options`; in send it also replaces the
    // session's JSON default.
    h.set("content-type", "multipart/form-data; boundary=" + boundary);
    req.headers = h.pairs();
    req.timeoutMs = kUploadTimeoutMs;
  }
  return sendPost(std::move(req), retry);
}

// The coroutine half of post. Were post itself a coroutine, its exception would surface only when
// the task is awaited.
QCoro::Task<Json> Session::sendPost(HttpRequest request, int retry) {
  co_return co_await send(std::move(request), retry, /*logEndpoint=*/false);
}

}  // namespace zv::net
