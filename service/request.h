#pragma once
// The start request the app posts to the service, read strictly: anything the
// service would hand to the core or to the routing table is checked here, so
// nothing that reaches a command line or a route can carry more than it says.
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace zv::service {

struct RouteSettings {
  bool enableSmartRoute = true;
  std::string dns;          // empty, or a dotted IPv4 address
  bool disableTUN = false;
  std::string socks5Proxy;  // empty, or IPv4:port
  // Per-program routing: empty (off), "bypass" or "only", with the programs'
  // absolute paths (no control characters, bounded in number and length).
  std::string appRouteMode;
  std::vector<std::string> appRoutePrograms;
};

struct StartRequest {
  std::vector<std::string> servers;     // host:port, at least one
  std::string token;                    // never empty, never logged
  std::vector<std::string> donotRoute;  // dotted IPv4 addresses, duplicates dropped
  RouteSettings settings;
  bool is_debug = false;
  // Block everything outside the tunnel from this start until the user stops
  // the VPN (absent: off); with allowLan the local network stays reachable.
  bool blockSwitch = false;
  bool allowLan = false;
};

// The most entries "donotRoute" may hold (each becomes a host route).
inline constexpr std::size_t kMaxDoNotRoute = 1024;
// The most entries "servers" may hold.
inline constexpr std::size_t kMaxServers = 256;
// The longest token accepted (the core reads at most 16 KiB from its descriptor).
inline constexpr std::size_t kMaxToken = 4096;

// Parses and checks a request body; the error text says which member is wrong
// (and never quotes the token).
Result<StartRequest> ParseStartRequest(std::string_view body);

// Dotted IPv4 in the strict four-number form (no leading zeros past one digit,
// no spaces, each part 0-255).
bool IsIPv4(std::string_view s);
// host:port where host is an IPv4 address or a DNS name and port is 1-65535.
bool IsHostPort(std::string_view s);
// IPv4:port.
bool IsIPv4Port(std::string_view s);

}  // namespace zv::service
