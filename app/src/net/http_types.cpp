/*
 * Words the time-out error and gathers repeated headers in list order.
 */
#include "net/http_types.h"

namespace zv::net {

// 15000 gives "15 s", 1500 gives "1500 ms"; H2Transport recognises time-outs by the leading "timed
// out".
QString timedOutText(int timeoutMs) {
  return timeoutMs % 1000 == 0 ? QString("timed out after %1 s").arg(timeoutMs / 1000)
                               : QString("timed out after %1 ms").arg(timeoutMs);
}

QList<QByteArray> HttpResponse::values(const QByteArray& name) const {
  QList<QByteArray> out;
  for (const auto& [k, v] : headers) {
    if (k.compare(name, Qt::CaseInsensitive) == 0) out << v;
  }
  return out;
}

}  // namespace zv::net
