/*
 * Turns a byte count into a number and a unit that both switch from MB to GB at 2^30 bytes.
 */
#include "core/traffic_string.h"

namespace zv::app {

namespace {
constexpr int64_t kGiB = 1073741824;
constexpr int64_t kMiB = 1048576;
}  // namespace

QString TrafficString::getTraffic() const {
  if (bytes_ >= kGiB) {
    // 1610612736 bytes give "1.5"; one byte below the limit gives "1024" with the unit MB.
    return QString::number(static_cast<double>(bytes_) / static_cast<double>(kGiB), 'f', 1);
  }
  if (bytes_ < 0) return QStringLiteral("∞");
  // Integer half-up rounding; exact for every count below 2^30.
  return QString::number((bytes_ + kMiB / 2) / kMiB);
}

QString TrafficString::getUnit() const {
  if (bytes_ < 0) return QString();
  return bytes_ >= kGiB ? QStringLiteral("GB") : QStringLiteral("MB");
}

}  // namespace zv::app
