// Linux: the gateway as the routing table and the interfaces have it.
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include "ksocks/dialer.h"

namespace zv::ksocks {

// The address comes from the kernel's own route choice, and the device name from matching that
// address against the interface list. A malformed or non-IPv4 probe, or a missing route, leaves
// both fields unset; an address that no interface carries is returned with an empty device.
GatewayProbe ProbeGateway(const std::string& probe) {
  GatewayProbe out;
  auto hp = SplitHostPort(probe);
  if (!hp) return out;
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return out;
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_port = htons(hp->second);
  std::error_code ec;
  auto ip = asio::ip::make_address_v4(hp->first, ec);
  if (ec) {
    ::close(fd);
    return out;
  }
  dst.sin_addr.s_addr = htonl(ip.to_uint());
  // A UDP connect sends nothing: it only asks the routing table for a source.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) == 0) {
    sockaddr_in local{};
    socklen_t len = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0 && local.sin_family == AF_INET)
      out.address = asio::ip::address_v4(ntohl(local.sin_addr.s_addr));
  }
  ::close(fd);
  if (!out.address) return out;
  ifaddrs* ifs = nullptr;
  if (::getifaddrs(&ifs) == 0) {
    for (auto* i = ifs; i; i = i->ifa_next) {
      // An interface without an address has a null ifa_addr, and the cast below is valid only for
      // AF_INET entries.
      if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
      auto* sin = reinterpret_cast<sockaddr_in*>(i->ifa_addr);
      if (ntohl(sin->sin_addr.s_addr) == out.address->to_uint()) {
        out.device = i->ifa_name;
        break;
      }
    }
    ::freeifaddrs(ifs);
  }
  return out;
}

namespace {

// An empty device name never counts as excluded, so FindGateway still accepts a probe that found
// an address but no interface name.
bool Excluded(const std::vector<std::string>& exclude, const std::string& device) {
  return !device.empty() && std::find(exclude.begin(), exclude.end(), device) != exclude.end();
}

// The source a UDP "connect" to probe gets when the socket may only use device.
std::optional<asio::ip::address_v4> BoundProbe(const std::string& device, const std::string& probe) {
  auto hp = SplitHostPort(probe);
  if (!hp) return std::nullopt;
  std::error_code ec;
  auto ip = asio::ip::make_address_v4(hp->first, ec);
  if (ec) return std::nullopt;
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  std::optional<asio::ip::address_v4> out;
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_port = htons(hp->second);
  dst.sin_addr.s_addr = htonl(ip.to_uint());
  // The binding must come before the connect, because the connect does the route lookup and fixes
  // the source address. If either call fails, the result stays empty and DeviceAddress falls back
  // to the interface list.
  if (::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, device.data(), socklen_t(device.size())) == 0 &&
      ::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) == 0) {
    sockaddr_in local{};
    socklen_t len = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0 && local.sin_family == AF_INET &&
        local.sin_addr.s_addr != 0)
      out = asio::ip::address_v4(ntohl(local.sin_addr.s_addr));
  }
  ::close(fd);
  return out;
}

}  // namespace

// The kernel's answer for a socket bound to the device comes first. Failing that, the interface
// list decides: an address in the same subnet as near wins over the first one listed, and a device
// without IPv4 addresses gives nullopt.
std::optional<asio::ip::address_v4> DeviceAddress(const std::string& device, const std::string& probe,
                                                  std::optional<asio::ip::address_v4> near) {
  if (device.empty()) return std::nullopt;
  if (auto a = BoundProbe(device, probe)) return a;
  std::optional<asio::ip::address_v4> first, same;
  ifaddrs* ifs = nullptr;
  if (::getifaddrs(&ifs) != 0) return std::nullopt;
  for (auto* i = ifs; i; i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || device != i->ifa_name) continue;
    const uint32_t a = ntohl(reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr);
    const uint32_t m = i->ifa_netmask ? ntohl(reinterpret_cast<sockaddr_in*>(i->ifa_netmask)->sin_addr.s_addr) : 0;
    if (!first) first = asio::ip::address_v4(a);
    if (!same && near && m != 0 && (a & m) == (near->to_uint() & m)) same = asio::ip::address_v4(a);
  }
  ::freeifaddrs(ifs);
  return same ? same : first;
}

// A named interface skips the exclude list and is returned even when its address is empty.
// Otherwise the routing table is read only if the probe found no address or landed on an excluded
// device.
GatewayProbe FindGateway(const GatewayQuery& q) {
  if (!q.interface.empty()) return GatewayProbe{DeviceAddress(q.interface, q.probe), q.interface};
  auto p = ProbeGateway(q.probe);
  if (p.address && !Excluded(q.exclude, p.device)) return p;
  auto routes = netwatch::ReadRoutes();
  if (!routes) return {};
  auto r = PickDefaultRoute(*routes, netwatch::InterfaceName, q.exclude);
  if (!r) return {};
  GatewayProbe out;
  out.device = netwatch::InterfaceName(r->oif);
  // The route's preferred source wins; without one, its next hop serves as near to choose among
  // the device's addresses.
  out.address = r->prefsrc ? r->prefsrc : DeviceAddress(out.device, q.probe, r->gateway);
  if (!out.address) return {};
  return out;
}

bool CanBindDevice() {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const char lo[] = "lo";
  // Trying the option on loopback shows whether this process may really use it. The length is 2,
  // without the terminator.
  bool ok = ::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, lo, sizeof lo - 1) == 0;
  ::close(fd);
  return ok;
}

}  // namespace zv::ksocks
