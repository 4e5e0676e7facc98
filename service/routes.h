#pragma once
// Host routes that keep chosen addresses (the app's API and resolvers, the
// tunnel servers) on the physical uplink while the core's adapter holds the
// default route. The routes are written to a state file as they change, so a
// service that died with routes in place removes them when it starts again.
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace zv::service {

struct Gateway {
  std::string via;  // next hop; empty for a device route (point-to-point uplink)
  std::string dev;
};

// The first default route of `ip -4 route show table main default` output.
std::optional<Gateway> ParseDefaultRoute(std::string_view ip_output);

// The ip program (absolute path; root's PATH is not trusted to find it).
const std::string& IpTool();

class RouteManager {
 public:
  // state_file: where the active routes are kept between changes; empty for none.
  explicit RouteManager(std::string state_file = "");
  ~RouteManager();

  // Adds a /32 route for each address via the current default gateway. An
  // address that is loopback, multicast, broadcast or unspecified is skipped; a
  // route that already exists is left alone and is not removed later. Fails
  // (adding nothing) when there is no default route.
  Result<void> Add(const std::vector<std::string>& addrs);
  // Removes every route this manager added.
  void RemoveAll();
  // The addresses currently routed by this manager.
  std::vector<std::string> Active() const;
  // Removes the routes a previous run left in the state file.
  void RemoveLeftovers();

 private:
  struct Route {
    std::string addr;
    Gateway gw;
  };
  void SaveLocked();
  static std::vector<std::string> Command(const char* verb, const Route& r);

  std::string state_file_;
  mutable std::mutex mu_;
  std::vector<Route> active_;
};

}  // namespace zv::service
