// Windows: the gateway dialer binds the source address only. The address is
// the one the system picks for the internet when the core starts; it is kept
// for the run (no device binding, no route reading).
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
// The COM headers define `interface` as `struct`; the query has a field of that name.
#undef interface

#include <cstring>
#include <vector>

#include "ksocks/dialer.h"

namespace zv::ksocks {

GatewayProbe ProbeGateway(const std::string& probe) {
  GatewayProbe out;
  auto hp = SplitHostPort(probe);
  if (!hp) return out;
  std::error_code ec;
  auto ip = asio::ip::make_address_v4(hp->first, ec);
  if (ec) return out;
  SOCKET s = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (s == INVALID_SOCKET) return out;
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_port = htons(hp->second);
  dst.sin_addr.s_addr = htonl(ip.to_uint());
  // A UDP connect sends nothing: it only asks the routing table for a source.
  if (::connect(s, reinterpret_cast<sockaddr*>(&dst), sizeof dst) == 0) {
    sockaddr_storage local{};
    int len = sizeof local;
    if (::getsockname(s, reinterpret_cast<sockaddr*>(&local), &len) == 0) {
      if (local.ss_family == AF_INET) {
        out.address = asio::ip::address_v4(ntohl(reinterpret_cast<sockaddr_in*>(&local)->sin_addr.s_addr));
      } else if (local.ss_family == AF_INET6) {
        // An IPv4 address may come back in its IPv4-mapped IPv6 form.
        asio::ip::address_v6::bytes_type b;
        std::memcpy(b.data(), &reinterpret_cast<sockaddr_in6*>(&local)->sin6_addr, b.size());
        asio::ip::address_v6 a6(b);
        if (a6.is_v4_mapped()) out.address = asio::ip::make_address_v4(asio::ip::v4_mapped, a6);
      }
    }
  }
  ::closesocket(s);
  return out;
}

std::optional<asio::ip::address_v4> DeviceAddress(const std::string& device, const std::string&,
                                                  std::optional<asio::ip::address_v4>) {
  if (device.empty()) return std::nullopt;
  ULONG size = 16 * 1024;
  std::vector<unsigned char> buf;
  ULONG rc = ERROR_BUFFER_OVERFLOW;
  for (int i = 0; i < 3 && rc == ERROR_BUFFER_OVERFLOW; ++i) {
    buf.resize(size);
    rc = ::GetAdaptersAddresses(AF_INET, GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER,
                                nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()), &size);
  }
  if (rc != NO_ERROR) return std::nullopt;
  for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()); a; a = a->Next) {
    // The user names an adapter by its friendly name ("Ethernet") or its GUID name.
    char friendly[256] = {};
    ::WideCharToMultiByte(CP_UTF8, 0, a->FriendlyName, -1, friendly, sizeof friendly - 1, nullptr, nullptr);
    if (device != friendly && device != a->AdapterName) continue;
    for (auto* u = a->FirstUnicastAddress; u; u = u->Next) {
      if (u->Address.lpSockaddr && u->Address.lpSockaddr->sa_family == AF_INET)
        return asio::ip::address_v4(
            ntohl(reinterpret_cast<sockaddr_in*>(u->Address.lpSockaddr)->sin_addr.s_addr));
    }
  }
  return std::nullopt;
}

GatewayProbe FindGateway(const GatewayQuery& q) {
  if (!q.interface.empty()) return GatewayProbe{DeviceAddress(q.interface, q.probe), {}};
  return ProbeGateway(q.probe);
}

bool CanBindDevice() { return false; }

}  // namespace zv::ksocks
