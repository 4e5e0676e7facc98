#pragma once
// One HTTP client bound to one backend endpoint: the app's identifying
// headers, cookie capture, retries. Replies are the decoded JSON object with
// "statusCode" added; a request that never got a usable reply is {"statusCode": 500}.
// Each attempt is bounded in time (kRequestTimeoutMs; form posts kUploadTimeoutMs).

#include <QByteArray>
#include <QMap>
#include <QString>
#include <functional>
#include <memory>
#include <optional>
#include <variant>

#include "model/json_read.h"
#include "net/header_list.h"
#include "net/http_types.h"
#include "net/multipart_form.h"

namespace zv::net {

using Json = zv::model::Json;
using CookieCallback = std::function<void(const QString&)>;

// Post data: a JSON object or a multipart form. Any other JSON value is refused.
using PostData = std::variant<Json, MultipartForm>;

// Set (true) in the failure reply of a request that never reached a working
// backend: every attempt failed to connect, timed out or met a 5xx status.
inline constexpr const char* kNotReached = "notReached";

class Session : public std::enable_shared_from_this<Session> {
 public:
  // `ip` (when given) replaces the host of a plain-HTTP endpoint, which then
  // sends the host in the Host header. An https endpoint resolves each new
  // connection itself through `resolver`.
  static std::shared_ptr<Session> create(
      const QString& endpoint, const HeaderPairs& headers, std::optional<QString> ip,
      std::optional<int> port, CookieCallback onCookie,
      std::function<QCoro::Task<std::optional<QString>>(QString)> resolver = nullptr);

  QCoro::Task<Json> get(QString path, QMap<QString, QString> args = {}, int retry = 1);
  // Throws std::invalid_argument before sending when `data` is JSON but not an object.
  QCoro::Task<Json> post(QString path, PostData data, HeaderPairs options = {}, int retry = 1);

  void updateCookie(const HttpResponse& response);
  void clearSession();

  const QString& endpoint() const { return endpoint_; }
  const QString& host() const { return host_; }
  QString baseUrl() const { return baseUrl_; }
  const HeaderList& headers() const { return headers_; }
  HttpTransport& transport() { return *transport_; }

 private:
  Session() = default;
  QCoro::Task<Json> send(HttpRequest request, int retry, bool logEndpoint);
  QCoro::Task<Json> sendPost(HttpRequest request, int retry);

  QString endpoint_;
  QString host_;
  QString baseUrl_;
  HeaderList headers_;
  CookieCallback onCookie_;
  std::unique_ptr<HttpTransport> transport_;
};

// The local offset from UTC in whole seconds.
qint64 localUtcOffsetSeconds();

}  // namespace zv::net
