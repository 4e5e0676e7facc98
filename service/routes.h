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

// The routing protocol number the service's host routes carry (unassigned
// among the well-known ones): removal matches it.
inline constexpr int kRouteProtocol = 165;

class RouteManager {
 public:
  // state_file: where the active routes are kept between changes; empty for none.
  explicit RouteManager(std::string state_file = "");
  ~RouteManager();

  // Adds a /32 route for each address via the current default gateway, all in
  // one batch, after recording them in the state file. An address that is
  // loopback, multicast, broadcast or unspecified is skipped; a route that
  // already exists is left alone and is not removed later (removal matches our
  // routes' protocol). Fails (adding nothing) when there is no default route
  // or the routes cannot be recorded.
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
  Result<void> SaveLocked();
  void RemoveLocked();
  static std::string BatchLine(const char* verb, const Route& r);

  std::string state_file_;
  mutable std::mutex mu_;
  std::vector<Route> active_;
};

// What keeps traffic off the physical uplink when a TUN core dies without
// being asked to: the adapter's routes went with it, so everything would go
// out directly. Unreachable routes of the same prefixes (IPv4 halves, IPv6
// halves) take their place until the user connects again or disconnects; the
// host routes of the do-not-route addresses, more specific, still reach the
// API and the servers, and on-link neighbours (the LAN) stay reachable. A
// state file records the block, so a service that died with it in place lifts
// it when it starts again.
class KillSwitch {
 public:
  explicit KillSwitch(std::string state_file = "");
  void Block();
  // Removes the block if this run or an earlier one put it in place.
  void Lift();
  bool Blocked() const;

  static const std::vector<std::string>& Prefixes();

 private:
  std::string state_file_;
  mutable std::mutex mu_;
  bool blocked_ = false;
};

}  // namespace zv::service
