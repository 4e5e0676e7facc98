/*
 * Does linear, case-blind searches over an ordered list of header pairs. Since set appends only
 * when no name matches, a name occurs at most once and get can stop at its first hit.
 */
#include "net/header_list.h"

namespace zv::net {

void HeaderList::set(const QByteArray& name, const QByteArray& value) {
  for (auto& [k, v] : pairs_) {
    if (k.compare(name, Qt::CaseInsensitive) == 0) {
      k = name;
      v = value;
      return;
    }
  }
  pairs_.append({name, value});
}

void HeaderList::remove(const QByteArray& name) {
  pairs_.removeIf([&](const auto& p) { return p.first.compare(name, Qt::CaseInsensitive) == 0; });
}

std::optional<QByteArray> HeaderList::get(const QByteArray& name) const {
  for (const auto& [k, v] : pairs_) {
    if (k.compare(name, Qt::CaseInsensitive) == 0) return v;
  }
  return std::nullopt;
}

}  // namespace zv::net
