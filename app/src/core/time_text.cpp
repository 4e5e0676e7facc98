#include "core/time_text.h"

#include <QDateTime>

namespace zv::app {

QString ts2str(int64_t seconds) {
  // Far beyond any registration time, and far enough from the qint64 ends
  // that the conversion to milliseconds cannot overflow.
  constexpr int64_t kLimit = int64_t{1} << 40;
  if (seconds > kLimit || seconds < -kLimit) return QStringLiteral("-");
  QDateTime t = QDateTime::fromSecsSinceEpoch(seconds, Qt::LocalTime);
  if (!t.isValid()) return QStringLiteral("-");
  return t.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
}

}  // namespace zv::app
