#include "core/applog.h"

#include <cstdio>

namespace zv::app {
namespace {
std::function<void(const QString&)>& observer() {
  static std::function<void(const QString&)> o;
  return o;
}
}  // namespace

void setLogObserver(std::function<void(const QString&)> o) { observer() = std::move(o); }

void log(const QString& line) {
  if (observer()) observer()(line);
  QByteArray bytes = line.toUtf8();
  std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}
}  // namespace zv::app
