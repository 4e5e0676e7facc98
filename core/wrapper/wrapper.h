#pragma once
// One run of the tunnel in cmd mode: builds the tunnel server from the command
// line, starts it, addresses the virtual adapter, keeps the host's DNS pointed
// at the tunnel, and shuts everything down in order.
#include <memory>
#include <string>

#include "ksocks/server.h"
#include "util/cancel.h"
#include "util/wait_group.h"

namespace zv::wrapper {

struct WrapperArgs {
  std::string Token;
  std::string HttpProxy;
  std::string Socks5Proxy;
  std::string Dns;
  bool EnableTUN = false;
  std::string Servers;
  std::string SmartRouteCnCidrFile;
  std::string SmartRouteDomainFile;
  std::string WorkDir;
  int MTU = 1500;
  int TUNFd = 0;
  std::string ProtectedIp;
  bool DNSCache = false;
  std::string GatewayInterface;
  std::string AppRoute;      // "bypass", "only" or empty
  std::string AppRouteList;  // programs' paths, one a line
};

// The record as field-name:value pairs in declaration order, without the token.
std::string FormatArgs(const WrapperArgs& a);

ksocks::ServerConfig NewCfgFromConfig(const WrapperArgs& args);

// Runs one command line without a shell (split by shell rules) and logs its
// combined output. Returns the command's error.
Result<void> doSystem(const std::string& command);

// The adapter's own IPv6 address on Linux (a unique local one: IPv6 on the
// adapter is only there to be refused, see RouteIPv6IntoAdapter).
inline constexpr const char* kAdapterIPv6 = "fd7a:766e:7470:133::2";

// Turns IPv6 on for the link deviceName (a kernel may keep new links IPv6-free
// by default), through the per-link file under confRoot.
Result<void> EnableIPv6(const std::string& deviceName, const std::string& confRoot = "/proc/sys/net/ipv6/conf");
// Routes ::/1 and 8000::/1 into the adapter.
void RouteIPv6IntoAdapter(const std::string& name);

class Wrapper {
 public:
  // Builds the server (and, in TUN mode, the adapter and IP stack); status 1.
  static Result<std::unique_ptr<Wrapper>> NewWrapper(const Executor& ex, const WrapperArgs& args);

  void Start();
  void Shutdown();

  const std::shared_ptr<ksocks::Server>& server() const { return server_; }

 private:
  Wrapper(const Executor& ex, const WrapperArgs& args) : ex_(ex), cfg_(args) {}
  Task<void> UpdateDNS(std::string deviceName);

  Executor ex_;
  const WrapperArgs& cfg_;
  std::shared_ptr<ksocks::Server> server_;
  WaitGroup wg_;
  CancelSource cancel_;
  int status_ = 0;
};

// Points the host's DNS for the adapter at address (platform code).
void SetHostDNS(const std::string& deviceName, const std::string& address);
// Keep and put back the host's own DNS settings around the task (Darwin only;
// elsewhere the setting lives on the adapter and goes with it).
void SaveHostDNS();
void RestoreHostDNS();

}  // namespace zv::wrapper
