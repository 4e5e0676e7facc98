#pragma once
// A byte count and its display form on the home screen; negative is unlimited.

#include <QString>
#include <cstdint>

namespace zv::app {

class TrafficString {
 public:
  explicit TrafficString(int64_t bytes) : bytes_(bytes) {}
  // The number part: GB with one decimal from 2^30 on, "∞" when negative,
  // otherwise whole MB rounded half up.
  QString getTraffic() const;
  // "GB", "MB" or empty for unlimited.
  QString getUnit() const;
  int64_t bytes() const { return bytes_; }

 private:
  int64_t bytes_;
};

}  // namespace zv::app
