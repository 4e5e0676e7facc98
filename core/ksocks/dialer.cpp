/*
 * Dials with one of two option sets, UDP or TCP, and picks a default route from a given list. The
 * constructor gives both sets the same local address, device and mark, so the network name alone
 * decides which one DialContext uses. PickDefaultRoute works purely on its arguments: the caller
 * supplies the routes and the lookup from interface index to name.
 */
#include "ksocks/dialer.h"

#include <algorithm>
#include <cctype>

#include "util/sock_ops.h"

namespace zv::ksocks {

CustomdDialer::CustomdDialer(std::optional<asio::ip::address_v4> localAddr, std::string device)
    : local_(localAddr), device_(std::move(device)) {
  if (local_) {
    udp_opts_.local = *local_;
    tcp_opts_.local = *local_;
  }
  udp_opts_.device = device_;
  tcp_opts_.device = device_;
  udp_opts_.mark = sockops::kDirectMark;
  tcp_opts_.mark = sockops::kDirectMark;
}

bool CustomdDialer::IsUdpNetwork(const std::string& network) {
  std::string n = network;
  std::transform(n.begin(), n.end(), n.begin(), [](unsigned char c) { return std::tolower(c); });
  return n == "udp" || n == "udp4" || n == "udp6";
}

Task<Result<ConnPtr>> CustomdDialer::DialContext(const CancelToken& ctx, const std::string& network,
                                                 const std::string& address) const {
  co_return co_await Dial(network, address, IsUdpNetwork(network) ? udp_opts_ : tcp_opts_, ctx);
}

DialFunc CustomdDialer::AsDialFunc() const {
  // Copies the dialer, so the function outlives the original. The coroutine reads self from the
  // closure, which must therefore stay alive until the dial ends.
  return [self = *this](std::string network, std::string address, const CancelToken& tok) -> Task<Result<ConnPtr>> {
    co_return co_await self.DialContext(tok, network, address);
  };
}

namespace {

bool Excluded(const std::vector<std::string>& exclude, const std::string& device) {
  return !device.empty() && std::find(exclude.begin(), exclude.end(), device) != exclude.end();
}

}  // namespace

std::optional<netwatch::Route> PickDefaultRoute(const std::vector<netwatch::Route>& routes,
                                                const std::function<std::string(int)>& nameOf,
                                                const std::vector<std::string>& exclude) {
  std::optional<netwatch::Route> best;
  for (const auto& r : routes) {
    if (r.dst_len != 0 || r.table != netwatch::kMainTable || r.type != netwatch::kUnicast) continue;
    if (r.flags & (netwatch::kDead | netwatch::kLinkDown)) continue;
    if (r.oif <= 0) continue;
    const std::string name = nameOf(r.oif);
    if (name.empty() || Excluded(exclude, name)) continue;
    // Strictly less keeps the earlier route on a tie: metrics 100, 50, 50 select the second.
    if (!best || r.priority < best->priority) best = r;
  }
  return best;
}

}  // namespace zv::ksocks
