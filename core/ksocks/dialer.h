#pragma once
// The gateway dialer: every connection the core makes for itself leaves from
// the physical interface, so it never loops back into the virtual adapter that
// carries the host's default route.
#include <optional>

#include "util/net_conn.h"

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
};
GatewayProbe ProbeGateway(const std::string& probe = "1.1.1.1:53");

// Whether this process may bind sockets to a device (CAP_NET_RAW or root).
bool CanBindDevice();

}  // namespace zv::ksocks
