#include "net/http_types.h"

namespace zv::net {

QList<QByteArray> HttpResponse::values(const QByteArray& name) const {
  QList<QByteArray> out;
  for (const auto& [k, v] : headers) {
    if (k.compare(name, Qt::CaseInsensitive) == 0) out << v;
  }
  return out;
}

}  // namespace zv::net
