/*
 * Turns a host name into record texts by sending GET queries to a list of resolvers until one
 * gives a usable answer. getIP is a thin layer over getRecord, which checks the cache, then builds
 * each URL with queryUrl and hands the reply body to the DNS-over-HTTP answer parser. The cache,
 * resolver list and clock are static, so all callers share them, and replacing one affects every
 * later lookup.
 */
#include "net/httpdns.h"

#include <QRegularExpression>

#include "core/applog.h"
#include "net/http1_transport.h"
#include "pure/doh_answer.h"

namespace zv::net {

QHash<QString, DNSCache> HTTPDNS::cache;

namespace {

QStringList& resolverList() {
  static QStringList list{"http://223.5.5.5", "http://223.6.6.6", "https://1.12.12.12",
                          "https://120.53.53.53"};
  return list;
}

std::function<qint64()>& clock() {
  static std::function<qint64()> c = [] { return QDateTime::currentMSecsSinceEpoch(); };
  return c;
}

constexpr qint64 kCacheMs = 60LL * 60 * 1000;
// Each resolver has this long to answer before the next one is asked; every
// connection to the backend waits for a lookup first.
constexpr int kQueryTimeoutMs = 5000;

}  // namespace

void HTTPDNS::setResolvers(const QStringList& resolvers) { resolverList() = resolvers; }
const QStringList& HTTPDNS::resolvers() { return resolverList(); }
void HTTPDNS::setClock(std::function<qint64()> nowMs) { clock() = std::move(nowMs); }
void HTTPDNS::clearCacheForTests() { cache.clear(); }

bool HTTPDNS::looksLikeIPv4(const QString& name) {
  static const QRegularExpression re("[0-9]+\\.[0-9]+\\.[0-9]+\\.[0-9]+");
  return re.match(name).hasMatch();
}

QUrl HTTPDNS::queryUrl(const QString& resolver, const QString& name, int type) {
  QByteArray raw = resolver.toUtf8() + "/resolve?name=" + QUrl::toPercentEncoding(name) +
                   "&type=" + QByteArray::number(type);
  return QUrl::fromEncoded(raw, QUrl::StrictMode);
}

// A name taken for an IPv4 address is returned as its own record, without cache or network. With
// four resolvers that all stay silent, a lookup takes about 4 x 5 s = 20 s before it returns none.
QCoro::Task<std::optional<QStringList>> HTTPDNS::getRecord(QString name, int type) {
  if (looksLikeIPv4(name)) co_return QStringList{name};
  const QString key = name + "+" + QString::number(type);
  auto hit = cache.constFind(key);
  // An entry exactly kCacheMs old already counts as expired.
  if (hit != cache.constEnd() && clock()() - hit->storedAtMs < kCacheMs) co_return hit->records;

  Http1Transport client;
  // Iterates over a copy, because setResolvers may replace the shared list while a query is
  // suspended.
  const QStringList resolvers = resolverList();
  for (const QString& resolver : resolvers) {
    QUrl url = queryUrl(resolver, name, type);
    if (!url.isValid()) {
      app::log("parse dns response error: invalid resolver URL " + resolver);
      continue;
    }
    // Built as a named object: g++ 12 destroys braced temporaries inside a
    // co_await expression twice.
    HttpRequest request;
    request.url = url;
    request.timeoutMs = kQueryTimeoutMs;
    HttpResponse r = co_await client.send(std::move(request));
    if (r.status == 0) {
      app::log("parse dns response error: " + r.error);
      continue;
    }
    if (r.status != 200) continue;
    auto parsed = pure::parseDohAnswer(r.body.toStdString(), type);
    if (!parsed) {
      app::log("parse dns response error: " + QString::fromStdString(parsed.error()));
      continue;
    }
    for (const std::string& a : parsed->answers) {
      app::log("get remote domain " + name + " asnwer : " + QString::fromStdString(a));
    }
    // An answer without records of this type is not cached; the next resolver is asked instead.
    if (parsed->records.empty()) continue;
    QStringList records;
    for (const std::string& t : parsed->records) records << QString::fromStdString(t);
    // The age counts from the arrival of the answer. Failures are never stored, so the next call
    // queries again.
    cache.insert(key, DNSCache{records, clock()()});
    co_return records;
  }
  co_return std::nullopt;
}

QCoro::Task<std::optional<QString>> HTTPDNS::getIP(QString name) {
  auto records = co_await getRecord(name, 1);
  if (!records || records->isEmpty()) co_return std::nullopt;
  co_return records->first();
}

}  // namespace zv::net
