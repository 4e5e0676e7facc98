#pragma once
// The tunnel server's configuration, built from the command line by the wrapper.
#include <cstdint>
#include <string>
#include <vector>

namespace zv::ksocks {

struct ServerConfig {
  uint32_t MTU = 0;                  // "mtu"
  int Fd = -1;                       // "fd": -1 no virtual adapter; 0 create by name; >0 adopt
  std::string GatewayInterface;      // "interface"
  std::string SmartRouteCnCidrFile;  // "smart_route_cn_cidr_file"
  std::string SmartRouteDomainFile;  // "smart_route_domain_file"
  std::string DeviceName;            // "device_name"
  std::string Token;                 // "token"
  std::vector<std::string> Servers;  // "servers"
  std::string Socks5Proxy;           // "socks5_proxy"
  bool DNSCacheDisable = false;      // "dns_cache_disable"
  std::string WorkDir;               // "work_dir"
  // Per-program routing: "bypass" or "only" with the programs' paths, one a
  // line; empty: off.
  std::string AppRouteMode;
  std::string AppRouteList;
};

}  // namespace zv::ksocks
