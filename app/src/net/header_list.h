#pragma once
// Request headers whose names are compared without regard to case: setting
// "cookie" replaces "Cookie".

#include <QByteArray>
#include <optional>

#include "net/http_types.h"

namespace zv::net {

class HeaderList {
 public:
  void set(const QByteArray& name, const QByteArray& value);
  void remove(const QByteArray& name);
  std::optional<QByteArray> get(const QByteArray& name) const;
  const HeaderPairs& pairs() const { return pairs_; }

 private:
  HeaderPairs pairs_;
};

}  // namespace zv::net
