#include "ksocks/dialer.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>

namespace zv::ksocks {

CustomdDialer::CustomdDialer(std::optional<asio::ip::address_v4> localAddr, std::string device)
    : local_(localAddr), device_(std::move(device)) {
  if (local_) {
    udp_opts_.local = *local_;
    tcp_opts_.local = *local_;
  }
  udp_opts_.device = device_;
  tcp_opts_.device = device_;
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
  return [self = *this](std::string network, std::string address, const CancelToken& tok) -> Task<Result<ConnPtr>> {
    co_return co_await self.DialContext(tok, network, address);
  };
}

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

bool CanBindDevice() {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const char lo[] = "lo";
  bool ok = ::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, lo, sizeof lo - 1) == 0;
  ::close(fd);
  return ok;
}

}  // namespace zv::ksocks
