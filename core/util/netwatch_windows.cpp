// Windows: the gateway found at start is kept for the run; nothing here reads
// the routing table or listens for its changes.
#include "util/netwatch.h"

namespace zv::netwatch {

Result<RouteBatch> ParseRouteMessages(std::span<const uint8_t>) { return Err("route messages: not on this platform"); }

Result<std::vector<Route>> ReadRoutes() { return Err("routing table: not on this platform"); }

std::string InterfaceName(int) { return {}; }

struct Watcher::Impl {};

Watcher::Watcher(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Watcher::~Watcher() = default;

Result<std::unique_ptr<Watcher>> Watcher::Open(const Executor&) {
  return Err("network change events: not on this platform");
}

Task<bool> Watcher::Wait(const CancelToken&) { co_return false; }

bool Watcher::Drain() { return false; }

}  // namespace zv::netwatch
