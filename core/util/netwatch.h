#pragma once
// The host's IPv4 routing table and word of its changes, as the platform gives
// them: rtnetlink on Linux. Elsewhere the table reads as unsupported and no
// change is ever reported (the core then keeps the gateway it found at start).
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "util/asio_util.h"
#include "util/cancel.h"
#include "util/error.h"

namespace zv::netwatch {

// One IPv4 route. A route with several next hops is given as one route per hop.
struct Route {
  asio::ip::address_v4 dst;
  uint8_t dst_len = 0;
  uint32_t table = 0;
  uint8_t type = 0;    // kUnicast, or blackhole, unreachable, local, ...
  uint32_t flags = 0;  // the route's and the hop's flags (kDead, kLinkDown)
  int oif = 0;         // output interface index, 0 for none
  std::optional<asio::ip::address_v4> gateway;
  std::optional<asio::ip::address_v4> prefsrc;
  uint32_t priority = 0;  // the metric: lower wins
};

inline constexpr uint32_t kMainTable = 254;
inline constexpr uint8_t kUnicast = 1;
inline constexpr uint32_t kDead = 1;
inline constexpr uint32_t kLinkDown = 16;

// One buffer of rtnetlink messages as the kernel sends them for a route dump:
// the IPv4 routes in it, and whether the dump ended in it. Other message types
// are skipped; a message that does not fit its own length is an error.
struct RouteBatch {
  std::vector<Route> routes;
  bool done = false;
};
Result<RouteBatch> ParseRouteMessages(std::span<const uint8_t> data);

// Every IPv4 route the kernel holds (all tables).
Result<std::vector<Route>> ReadRoutes();

// The interface's name, empty when no interface has that index.
std::string InterfaceName(int index);

// Tells when a link, an IPv4 address or an IPv4 route of the host changed.
class Watcher {
 public:
  static Result<std::unique_ptr<Watcher>> Open(const Executor& ex);
  ~Watcher();
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  // Completes with true once a change was reported since the last call (the
  // messages queued by then are all consumed), false when tok is cancelled or
  // the source failed for good. A lost message (the queue overflowed) counts
  // as a change.
  Task<bool> Wait(const CancelToken& tok);
  // Consumes whatever arrived meanwhile without waiting; true if anything did.
  bool Drain();

  struct Impl;

 private:
  explicit Watcher(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace zv::netwatch
