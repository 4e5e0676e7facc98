/*
 * Fetches the device configuration, keeps it in memory for getWebsite and copies the DNS server it
 * names into the preferences.
 */
#include "core/device_config.h"

#include "core/applog.h"
#include "core/deploy_settings.h"
#include "core/global.h"
#include "core/prefs.h"
#include "net/api.h"

namespace zv::app {

std::optional<model::Json> DeviceConfig::config;

QCoro::Task<std::optional<model::Json>> DeviceConfig::initDeviceConfig() {
  auto fetched = co_await net::API::fetchRemoteConfig();
  // Assigned even when the fetch brought nothing, so getWebsite then goes back to the deployment's
  // default.
  config = fetched;
  log("device config: " + (fetched ? QString::fromStdString(fetched->dump()) : QString("null")));
  if (fetched && Global::_prefs) {
    auto it = fetched->find("ad_block_dns");
    // A missing or non-string value leaves the previously saved address in place.
    if (it != fetched->end() && it->is_string()) {
      Global::_prefs->setString("ad_block_dns", QString::fromStdString(it->get<std::string>()));
      Global::_prefs->sync();
    }
  }
  co_return fetched;
}

QString DeviceConfig::getWebsite() {
  if (config) {
    auto it = config->find("website");
    if (it != config->end() && it->is_string())
      return QString::fromStdString(it->get<std::string>());
  }
  return DeploySettings::current().defaultWebsite;
}

}  // namespace zv::app
