/*
 * Turns backend operations into requests over one shared session and reduces the replies to result
 * codes, parsed models or raw JSON. autoSelectAPI() has to succeed before the operations can reach
 * a backend: it gathers candidate endpoints, probes them side by side and binds a session to the
 * first that answers with status 200. After that an operation builds its path and arguments, sends
 * them through the bound session, checks the status and then reads "code" or "data" where it needs
 * them. The preferences bound during selection also keep the device id behind the registration
 * credential.
 */
#include "net/api.h"

#include <qcoro/qcorosignal.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QObject>
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>

#include "core/applog.h"
#include "core/cookie_store.h"
#include "core/deploy_settings.h"
#include "core/global.h"
#include "core/prefs.h"
#include "net/httpdns.h"
#include "pure/dd_crypto.h"
#include "pure/doh_answer.h"

namespace zv::net {

using app::log;

// Null until autoSelectAPI() binds it. getDD() copes with null, while probe() relies on it being
// set.
zv::app::Prefs* API::kv = nullptr;
// Null until a selection succeeds; a later failed selection leaves the previous session bound.
std::shared_ptr<Session> API::session;
// Host names of the resolvers and of the candidates, losers included; autoSelectAPI() replaces the
// list as a whole.
QStringList API::doNotRoute;

namespace {

// The JSON library expects its strings in UTF-8, which is what toStdString() yields.
std::string utf8(const QString& s) { return s.toStdString(); }

// A missing status, or one given as text or as a fraction, counts as not OK.
bool isOk(const Json& reply) {
  auto it = reply.find("statusCode");
  return it != reply.end() && it->is_number_integer() && it->get<int>() == 200;
}

// The reply's "code" as an integer; numbers are truncated, other types refused.
// A number outside the int range is refused too: narrowed, 2^32 would read
// as 0, that is as success.
ApiCode codeOf(const Json& reply) {
  auto it = reply.find("code");
  if (it == reply.end()) return zv::app::Failure{QStringLiteral("type error: no \"code\"")};
  if (!it->is_number()) {
    return zv::app::Failure{QStringLiteral("type error: \"code\" is not a number")};
  }
  // Truncation goes toward zero, so 1.9 reads as 1 and -0.9 as 0, that is as success. NaN fails
  // both comparisons below and is refused.
  double d = it->is_number_float() ? std::trunc(it->get<double>()) : 0.0;
  // Unsigned must be tested first: the library also reports unsigned numbers as integers, and
  // 18446744073709551615 read as int64_t would wrap to -1 and pass the range check.
  bool inRange = it->is_number_unsigned() ? it->get<uint64_t>() <= uint64_t(INT_MAX)
                 : it->is_number_integer()
                     ? it->get<int64_t>() >= INT_MIN && it->get<int64_t>() <= INT_MAX
                     : d >= double(INT_MIN) && d <= double(INT_MAX);
  if (!inRange) return zv::app::Failure{QStringLiteral("type error: \"code\" is out of range")};
  return it->is_number_float() ? static_cast<int>(d) : static_cast<int>(it->get<int64_t>());
}

// The local copy of the shared pointer keeps this session alive across the await even if
// API::session is rebound meanwhile. With no session the answer is a local 500 reply carrying the
// marker that notReached() looks for.
QCoro::Task<Json> get(QString path, QMap<QString, QString> args, int retry) {
  auto s = API::session;
  if (!s) co_return Json{{"statusCode", 500}, {kNotReached, true}};
  co_return co_await s->get(std::move(path), std::move(args), retry);
}

QCoro::Task<Json> post(QString path, Json data, int retry) {
  auto s = API::session;
  if (!s) co_return Json{{"statusCode", 500}, {kNotReached, true}};
  HeaderPairs none;
  co_return co_await s->post(std::move(path), std::move(data), std::move(none), retry);
}

// Gives two kinds of bad outcome: `failure` as an ordinary code when no 200 reply came, including
// when no session is bound, and an error text when a 200 reply has an unusable "code".
QCoro::Task<ApiCode> postForCode(QString path, Json data, int retry, int failure) {
  Json reply = co_await post(path, std::move(data), retry);
  if (!isOk(reply)) co_return failure;
  co_return codeOf(reply);
}

}  // namespace

// The endpoint must contain "://", since the host is cut out from behind it. The cookie found at
// the start, if there is one, goes into the session's headers.
QCoro::Task<std::shared_ptr<Session>> API::getSession(QString endpoint) {
  std::optional<QString> cookie = app::CookieStore::get();
  QString host = endpoint.mid(endpoint.indexOf("://") + 3);
  std::optional<int> port;
  if (host.contains(':')) {
    host = host.left(host.indexOf(':'));
    // The port is the text after the second ":" of the endpoint.
    int first = endpoint.indexOf(':');
    // For scheme https, host "node" and port 8443 the first colon is at index 5 and the second at
    // 12, so the text from index 13 gives 8443. Text that is not purely a number leaves the port
    // unset.
    int second = endpoint.indexOf(':', first + 1);
    bool ok = false;
    int p = endpoint.mid(second + 1).toInt(&ok);
    if (ok) port = p;
  }
  std::optional<QString> ip = co_await HTTPDNS::getIP(host);
  HeaderPairs headers{{"X-Version", app::Global::getVersion().toUtf8()},
                      {"X-Device", app::Global::deviceName.toUtf8()}};
  if (cookie) headers.append({"Cookie", cookie->toLatin1()});
  headers.append({"X-Channel", app::Global::getChannel().toUtf8()});
  headers.append({"X-Platform", app::Global::getChannel().toUtf8()});
  // The callbacks tie the session to the cookie store and to the HTTPDNS lookup without it having
  // to know either.
  co_return Session::create(
      endpoint, headers, ip, port, [](const QString& value) { app::CookieStore::set(value); },
      [](QString name) { return HTTPDNS::getIP(name); });
}

bool API::notReached(const Json& reply) { return reply.value(kNotReached, false); }

// Three outcomes stay apart for the caller: kNotReachedError when the backend could not be asked,
// -13 for any other reply without status 200, and otherwise the backend's own code.
QCoro::Task<ApiCode> API::login(QString email, QString password) {
  // Named values only in co_await expressions (g++ 12).
  QString path = QStringLiteral("/api/v1/login");
  Json body{{"email", utf8(email)}, {"password", utf8(password)}};
  Json reply = co_await post(std::move(path), std::move(body), 3);
  if (notReached(reply)) {
    zv::app::Failure failure{kNotReachedError};
    co_return failure;
  }
  if (!isOk(reply)) co_return -13;
  co_return codeOf(reply);
}

QCoro::Task<ApiCode> API::registerAccount(QString email, QString password) {
  // getDD() may create and store a device id as a side effect, so a first registration can write
  // to the preferences.
  Json body{{"email", utf8(email)}, {"password", utf8(password)}, {"dd", utf8(getDD())}};
  return postForCode(QStringLiteral("/api/v1/register"), std::move(body), 1, -13);
}

// Not a coroutine itself: it builds the body at once and passes on the task of postForCode(),
// which owns its arguments, so nothing refers to the parameters after the return. The other
// operations that return postForCode() directly work the same way.
QCoro::Task<ApiCode> API::sendVerifyCode(QString email) {
  return postForCode(QStringLiteral("/api/v1/verify_email"), Json{{"email", utf8(email)}}, 1, -1);
}

QCoro::Task<ApiCode> API::changeEmail(QString newEmail, QString code) {
  return postForCode(QStringLiteral("/api/v1/user/change_email"),
                     Json{{"new_email", utf8(newEmail)}, {"code", utf8(code)}}, 1, -1);
}

QCoro::Task<ApiCode> API::resetPassword(QString email, QString password, QString code) {
  return postForCode(
      "/api/v1/reset_password",
      Json{{"email", utf8(email)}, {"password", utf8(password)}, {"code", utf8(code)}}, 1, -13);
}

// Success here means status 200 and no more. The whole reply is handed back with "code" unread, so
// the caller has to check it, for instance with replyCode().
QCoro::Task<zv::app::Result<Json>> API::linkEmail(QString email, QString password, QString code) {
  Json body{{"email", utf8(email)}, {"password", utf8(password)}, {"code", utf8(code)}};
  QString path = QStringLiteral("/api/v1/user/link_email");
  Json reply = co_await post(std::move(path), std::move(body), 1);
  if (!isOk(reply)) co_return zv::app::Failure{QStringLiteral("fail to linkEmail")};
  co_return reply;
}

// As in linkEmail(), "code" is left for the caller to read; nullopt covers both a missing session
// and a status other than 200.
QCoro::Task<std::optional<Json>> API::lookupAccount(QString orderId) {
  QMap<QString, QString> args{{QStringLiteral("order_id"), orderId}};
  QString path = QStringLiteral("/api/v1/find_account");
  Json reply = co_await get(std::move(path), std::move(args), 1);
  if (!isOk(reply)) co_return std::nullopt;
  co_return reply;
}

// Shares its path with lookupAccount(); the request method, POST instead of GET, tells the two
// apart.
QCoro::Task<ApiCode> API::changeEmailByOrderId(QString orderId, QString email, QString password) {
  return postForCode(
      "/api/v1/find_account",
      Json{{"order_id", utf8(orderId)}, {"email", utf8(email)}, {"password", utf8(password)}}, 1,
      -1);
}

// Goes to the session directly because post() takes a JSON body, while a ticket is a multipart
// form.
QCoro::Task<std::optional<Json>> API::submitTicket(MultipartForm form) {
  auto s = session;
  if (!s) co_return std::nullopt;
  HeaderPairs headers{
      {QByteArrayLiteral("Content-Type"), QByteArrayLiteral("multipart/form-data")}};
  QString path = QStringLiteral("/api/v1/user/support");
  net::PostData data = std::move(form);
  Json reply = co_await s->post(std::move(path), std::move(data), std::move(headers), 1);
  if (!isOk(reply)) co_return std::nullopt;
  co_return reply;
}

QCoro::Task<zv::app::Result<model::User>> API::userInfo() {
  QString path = QStringLiteral("/api/v1/user/info");
  QMap<QString, QString> noArgs;
  Json reply = co_await get(std::move(path), std::move(noArgs), 3);
  if (!isOk(reply)) co_return zv::app::Failure{QStringLiteral("fail to load user info")};
  ApiCode code = codeOf(reply);
  if (!code) co_return zv::app::Failure{code.error()};
  // A backend refusal is reduced to this fixed text, so the number itself does not reach the
  // caller.
  if (*code != 0) co_return zv::app::Failure{QStringLiteral("got exception")};
  auto data = reply.find("data");
  if (data == reply.end()) co_return zv::app::Failure{QStringLiteral("type error: no \"data\"")};
  auto user = model::User::fromJson(*data);
  if (!user) co_return zv::app::Failure{QString::fromStdString(user.error().message)};
  co_return *user;
}

QCoro::Task<zv::app::Result<ServerList>> API::getServerList() {
  QString path = QStringLiteral("/api/v1/user/servers");
  QMap<QString, QString> noArgs;
  Json reply = co_await get(std::move(path), std::move(noArgs), 3);
  if (!isOk(reply)) co_return zv::app::Failure{QStringLiteral("fail to load server list")};
  ApiCode code = codeOf(reply);
  if (!code) co_return zv::app::Failure{code.error()};
  if (*code != 0) co_return zv::app::Failure{QStringLiteral("got exception")};
  auto data = reply.find("data");
  if (data == reply.end() || !data->is_array()) {
    co_return zv::app::Failure{QStringLiteral("type error: \"data\" is not a list")};
  }
  ServerList list;
  for (const Json& element : *data) {
    auto server = model::Server::fromJson(element);
    // One malformed entry fails the whole list, so a caller never gets a partial one. An empty
    // array is a valid, empty list.
    if (!server) co_return zv::app::Failure{QString::fromStdString(server.error().message)};
    list.push_back(std::move(*server));
  }
  // The stable sort keeps servers with equal index in the order the backend sent them.
  std::stable_sort(list.begin(), list.end(),
                   [](const auto& a, const auto& b) { return a.index < b.index; });
  co_return list;
}

QCoro::Task<std::optional<qint64>> API::getServerTime() {
  QString path = QStringLiteral("/api/v1/timestamp");
  QMap<QString, QString> noArgs;
  Json reply = co_await get(std::move(path), std::move(noArgs), 3);
  if (!isOk(reply)) co_return std::nullopt;
  auto data = reply.find("data");
  if (data == reply.end() || !data->is_number()) co_return std::nullopt;
  if (data->is_number_float()) {
    // Converting a double outside the qint64 range is undefined.
    double d = std::trunc(data->get<double>());
    // The upper bound is exclusive because 2^63 is exact as a double but one past the largest
    // qint64. The negated form also refuses NaN, for which both comparisons are false.
    if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0)) co_return std::nullopt;
    co_return static_cast<qint64>(d);
  }
  // An unsigned value above INT64_MAX would turn negative when read as qint64.
  if (data->is_number_unsigned() && data->get<uint64_t>() > uint64_t(INT64_MAX)) {
    co_return std::nullopt;
  }
  co_return data->get<qint64>();
}

// Failed request, missing "data" and "data" of another type all give nullopt, and "code" is not
// consulted.
QCoro::Task<std::optional<Json>> API::fetchRemoteConfig() {
  QMap<QString, QString> args{{QStringLiteral("device"), app::Global::getChannel()}};
  QString path = QStringLiteral("/api/v1/device_config");
  Json reply = co_await get(std::move(path), std::move(args), 3);
  if (!isOk(reply)) co_return std::nullopt;
  auto data = reply.find("data");
  if (data == reply.end() || !data->is_object()) co_return std::nullopt;
  co_return *data;
}

ApiCode API::replyCode(const Json& reply) { return codeOf(reply); }

// `notReachedOut` is written after the await, so what it points to must live until the task has
// finished.
QCoro::Task<std::optional<Json>> API::checkUpdate(bool* notReachedOut) {
  QMap<QString, QString> args{{QStringLiteral("platform"), app::Global::getChannel()},
                              {QStringLiteral("version"), app::Global::getVersion()},
                              {QStringLiteral("version_code"),
                               QString::number(app::Global::buildNumber)}};
  QString path = QStringLiteral("/api/v1/app_update");
  Json reply = co_await get(std::move(path), std::move(args), 3);
  if (notReachedOut) *notReachedOut = notReached(reply);
  if (!isOk(reply)) co_return std::nullopt;
  auto data = reply.find("data");
  if (data == reply.end() || data->is_null()) co_return std::nullopt;
  co_return *data;
}

QCoro::Task<zv::app::Result<std::optional<Json>>> API::fetchExplorerInfo() {
  QMap<QString, QString> args{{QStringLiteral("platform"), app::Global::getChannel()}};
  QString path = QStringLiteral("/api/v1/explorer");
  Json reply = co_await get(std::move(path), std::move(args), 3);
  // An empty optional inside a successful result: a request without a 200 reply is not an error
  // here, unlike a malformed one below.
  if (!isOk(reply)) co_return std::optional<Json>{};
  auto data = reply.find("data");
  if (data == reply.end() || !data->is_array()) {
    co_return zv::app::Failure{QStringLiteral("type error: \"data\" is not a list")};
  }
  co_return std::optional<Json>{*data};
}

// Tells whether a cookie is stored; the backend is not asked whether it still accepts it.
bool API::isSigned() { return app::CookieStore::get().has_value(); }

// Clears both copies, the stored cookie and the live session's state. The session object stays
// bound, and it may be null if no selection has succeeded yet.
void API::clearSession() {
  app::CookieStore::clear();
  if (session) session->clearSession();
}

QString API::hostOf(const QString& endpoint) {
  int sep = endpoint.indexOf("://");
  // Text without "://" is taken from its start, so a bare name comes back unchanged.
  QString host = sep >= 0 ? endpoint.mid(sep + 3) : endpoint;
  int colon = host.indexOf(':');
  return colon >= 0 ? host.left(colon) : host;
}

// Asks the discovery names in order for TXT records (type 16). The first name that yields records
// ends the search; the fallback list is used when none did.
QCoro::Task<QStringList> API::fetchEndpoint() {
  const auto& settings = app::DeploySettings::current();
  for (const QString& name : settings.discoveryNames) {
    auto records = co_await HTTPDNS::getRecord(name, 16);
    if (!records) continue;
    QStringList out;
    for (const QString& r : *records) {
      out << QString::fromStdString(pure::stripTxtQuotes(r.toStdString()));
    }
    co_return out;
  }
  co_return settings.fallbackEndpoints;
}

namespace {

// The one-time completion of a selection: the first 200 reply wins; the
// selection also ends when every probe has failed.
class Selection : public QObject {
  Q_OBJECT
 public:
  int total = 0;
  int failed = 0;
  bool completed = false;
  QString winner;
  // The flag is set before the signal goes out, so a second call does nothing and the waiter is
  // woken once.
  void complete() {
    if (completed) return;
    completed = true;
    emit done();
  }
 signals:
  void done();
};

// Runs without being awaited and can outlive autoSelectAPI(), hence the candidate by value and the
// shared ownership of the selection.
QCoro::Task<void> probe(QString candidate, std::shared_ptr<Selection> sel) {
  Json reply;
  bool ok = false;
  try {
    auto s = co_await API::getSession(candidate);
    QString path = QStringLiteral("/api/v1/hello");
    QMap<QString, QString> args;
    reply = co_await s->get(std::move(path), std::move(args), 1);
    ok = isOk(reply);
  } catch (const std::exception& e) {
    log(QString("hello probe failed: ") + e.what());
  }
  // A probe that finishes after the decision must not overwrite the winner or the stored
  // preferences.
  if (sel->completed) co_return;
  if (!ok) {
    // With three candidates the third failure completes the selection and leaves `winner` empty,
    // which the waiter reads as no endpoint.
    if (++sel->failed >= sel->total) sel->complete();
    co_return;
  }
  // There is no await from the check of `completed` down to complete(), so another probe on the
  // same thread cannot slip in and win as well.
  sel->winner = candidate;
  log("use endpoint " + candidate);
  Json apis = Json::array();
  auto it = reply.find("apis");
  if (it != reply.end() && it->is_array()) {
    for (const Json& a : *it) {
      if (a.is_string()) apis.push_back(a);
    }
  }
  // Replaces the earlier list even when the reply had no "apis"; "[]" is stored then. The next
  // selection adds these entries to its candidates.
  API::kv->setString("apis", QString::fromStdString(apis.dump()));
  API::kv->setString("endpoint", candidate);
  API::kv->sync();
  // Comes last because the waiter reads `winner` as soon as it resumes.
  sel->complete();
}

}  // namespace

QCoro::Task<bool> API::autoSelectAPI() {
  // Bound before any probe starts, since a winning probe writes its result through it.
  kv = app::Global::_prefs;
  QStringList candidates = co_await fetchEndpoint();
  log("current available endpoints " + candidates.join(", "));
  if (auto stored = kv->getString("apis")) {
    // Parsing without exceptions turns broken text into a value that is not an array, so it is
    // logged and skipped below.
    Json apis = Json::parse(stored->toStdString(), nullptr, false);
    if (apis.is_array()) {
      for (const Json& a : apis) {
        // Duplicates are kept; a repeated endpoint gets its own probe and its own place in the
        // total.
        if (a.is_string()) candidates << QString::fromStdString(a.get<std::string>());
      }
    } else {
      log("ignoring stored apis: not a JSON array");
    }
  }
  QStringList dnr;
  for (const QString& r : HTTPDNS::resolvers()) dnr << hostOf(r);
  for (const QString& c : candidates) dnr << hostOf(c);
  doNotRoute = dnr;

  // Without candidates no probe would ever complete the selection, and the await below would not
  // end.
  if (candidates.isEmpty()) co_return false;
  auto sel = std::make_shared<Selection>();
  // Must be set before the probes start, because QCoro tasks run at once up to their first
  // suspension. An immediate failure would otherwise compare 1 with a total of 0 and end the
  // selection early.
  sel->total = static_cast<int>(candidates.size());
  for (const QString& c : candidates) probe(c, sel);
  // The probes may all have finished inside the loop above; waiting for a signal already emitted
  // would hang.
  if (!sel->completed) co_await qCoro(sel.get(), &Selection::done);
  if (sel->winner.isEmpty()) co_return false;
  // Builds a fresh session for the winner; the one used by the probe is not handed over.
  session = co_await getSession(sel->winner);
  co_return true;
}

QString API::generateMd5(const QString& text) {
  return QString::fromStdString(
      pure::generateMd5(text.toStdString(), app::DeploySettings::current().md5Salt.toStdString()));
}

// Text and key pass through Latin-1, so characters outside that set cannot be carried.
QString API::encryptAES(const QString& text) {
  return QString::fromStdString(
      pure::encryptAES(text.toLatin1().toStdString(),
                       app::DeploySettings::current().aesKey.toLatin1().toStdString()));
}

// With s as the salted digest of the device id and t as the digest of s written twice, the
// credential is the encryption of "s-s-t". The plaintext therefore stays the same as long as the
// stored id does.
QString API::getDD() {
  auto id = kv ? kv->getString("device_id") : std::nullopt;
  QString deviceId;
  if (id && !id->isEmpty()) {
    deviceId = *id;
  } else {
    // Stored at once so that later calls find the same id. While `kv` is null nothing is kept, and
    // the next call draws a new one.
    deviceId = QString::fromStdString(pure::getRandomString());
    if (kv) {
      kv->setString("device_id", deviceId);
      kv->sync();
    }
  }
  QString s = generateMd5(deviceId);
  QString t = generateMd5(s + s);
  return encryptAES(s + "-" + s + "-" + t);
}

}  // namespace zv::net

#include "api.moc"
