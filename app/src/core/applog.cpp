#include "core/applog.h"

#include <cstdio>

namespace zv::app {
void log(const QString& line) {
  QByteArray bytes = line.toUtf8();
  std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}
}  // namespace zv::app
