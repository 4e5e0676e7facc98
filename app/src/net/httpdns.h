#pragma once
// Name lookups over DNS-over-HTTP resolvers asked by address, one after
// another, with an hour-long in-memory cache.

#include <qcoro/qcorotask.h>

#include <QDateTime>
#include <QHash>
#include <QString>
#include <QStringList>
#include <functional>
#include <optional>

namespace zv::net {

struct DNSCache {
  QStringList records;
  qint64 storedAtMs = 0;
};

class HTTPDNS {
 public:
  // Record texts of `type` (1 address, 16 text) for `name`, or none.
  static QCoro::Task<std::optional<QStringList>> getRecord(QString name, int type = 1);
  static QCoro::Task<std::optional<QString>> getIP(QString name);

  // Resolver bases ("http://223.5.5.5"), in the order they are asked.
  static void setResolvers(const QStringList& resolvers);
  static const QStringList& resolvers();
  // The clock the cache ages by, in milliseconds; tests move it.
  static void setClock(std::function<qint64()> nowMs);
  static void clearCacheForTests();
  // The query URL for one resolver; the name is percent-encoded so that it
  // cannot add or change query parameters.
  static QUrl queryUrl(const QString& resolver, const QString& name, int type);
  static bool looksLikeIPv4(const QString& name);

  static QHash<QString, DNSCache> cache;
};

}  // namespace zv::net
