#pragma once
// The destination header a tunnel stream starts with, telling the remote server
// where to relay it:
//   TCP/UDP to IPv4: proto (06/11), 04, 4 address bytes (network order), port u16 LE
//   host name:       12, transport (06 for "tcp"/"TCP", else 11), u16 LE N, N bytes "host:port"
#include <variant>
#include <vector>

#include "util/connection.h"

namespace zv::ksocks {

enum ProxyProto : uint8_t { PROXY_TCP = 6, PROXY_UDP = 17, PROXY_DOMAIN = 18 };

inline constexpr std::size_t kMaxDomainAddr = 252;  // the whole header fits in 256 bytes

struct ProxyDomainUnit {
  std::string Proto;  // transport name: "tcp", "udp", ...
  std::string Addr;   // host:port
};

using Destination = std::variant<Addr, ProxyDomainUnit>;

// proto is PROXY_TCP or PROXY_UDP with an Addr, or PROXY_DOMAIN with a ProxyDomainUnit.
Result<std::vector<uint8_t>> EncodeDestHeader(int proto, const Destination& dst);

// What the remote side reads back from a stream.
struct DecodedDest {
  bool udp = false;
  std::string address;  // host:port (dotted IPv4 for the address forms)
};
Task<Result<DecodedDest>> ReadDestHeader(Connection& c);

}  // namespace zv::ksocks
