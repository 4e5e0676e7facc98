#pragma once
// The backend's configuration for this device: the ad-blocking DNS server and
// the service's website address.

#include <qcoro/qcorotask.h>

#include <QString>
#include <optional>

#include "model/json_read.h"

namespace zv::app {

class DeviceConfig {
 public:
  static std::optional<model::Json> config;
  static QCoro::Task<std::optional<model::Json>> initDeviceConfig();
  // "website" of the configuration, else the deployment's default address.
  static QString getWebsite();
};

}  // namespace zv::app
