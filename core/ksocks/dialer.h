#pragma once
// The gateway dialer: every connection the core makes for itself leaves from
// the physical interface, so it never loops back into the virtual adapter that
// carries the host's default route.
#include <functional>
#include <optional>
#include <vector>

#include "util/net_conn.h"
#include "util/netwatch.h"

namespace zv::ksocks {

class CustomdDialer {
 public:
  // Both dialers bound to localAddr (port 0), or unbound when none is given.
  // device: also bind sockets to this interface (Linux), empty for none.
  explicit CustomdDialer(std::optional<asio::ip::address_v4> localAddr, std::string device = {});

  // udp/udp4/udp6 (any case) use the UDP dialer, everything else the TCP one.
  Task<Result<ConnPtr>> DialContext(const CancelToken& ctx, const std::string& network,
                                    const std::string& address) const;
  DialFunc AsDialFunc() const;

  const std::optional<asio::ip::address_v4>& LocalAddr() const { return local_; }
  const std::string& Device() const { return device_; }
  // Which of the two dialers DialContext would use for this network name.
  static bool IsUdpNetwork(const std::string& network);

 private:
  std::optional<asio::ip::address_v4> local_;
  std::string device_;
  DialOptions udp_opts_, tcp_opts_;
};

// Finds the interface the system would use for the internet: a UDP socket
// "connected" to probe (nothing is sent) tells the local address and, with
// it, the interface name.
struct GatewayProbe {
  std::optional<asio::ip::address_v4> address;
  std::string device;
  bool operator==(const GatewayProbe&) const = default;
};
GatewayProbe ProbeGateway(const std::string& probe = "1.1.1.1:53");

// What to look for when the gateway is found (again) during a run.
struct GatewayQuery {
  std::string interface;             // the user's choice; empty: where the default route leaves
  std::vector<std::string> exclude;  // interfaces never to use (the virtual adapter)
  std::string probe = "1.1.1.1:53";
};

// The gateway as the system has it now. With an interface given: that
// interface and its address. Otherwise the probe above; and when its answer is
// an excluded interface (the adapter's routes cover the whole internet while
// it runs), the main table's default route through any other interface.
// Gives no address when there is no way out.
GatewayProbe FindGateway(const GatewayQuery& q);

// The default route (0.0.0.0/0, main table, unicast, its link up) with the
// lowest metric whose interface is not excluded; ties go to the earlier one.
std::optional<netwatch::Route> PickDefaultRoute(const std::vector<netwatch::Route>& routes,
                                                const std::function<std::string(int)>& nameOf,
                                                const std::vector<std::string>& exclude);

// The source address the system picks for probe when the socket is held to
// device (CAP_NET_RAW), else the device's first IPv4 address, preferring one
// on the same subnet as near (the route's gateway).
std::optional<asio::ip::address_v4> DeviceAddress(const std::string& device, const std::string& probe,
                                                  std::optional<asio::ip::address_v4> near = std::nullopt);

// Whether this process may bind sockets to a device (CAP_NET_RAW or root).
bool CanBindDevice();

}  // namespace zv::ksocks
