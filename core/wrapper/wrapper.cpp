#include "wrapper/wrapper.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sstream>

#include "log/log.h"
#include "util/platform.h"
#include "util/runtime.h"
#include "util/shellwords.h"

namespace zv::wrapper {

std::string FormatArgs(const WrapperArgs& a) {
  std::ostringstream o;
  auto b = [](bool v) { return v ? "true" : "false"; };
  o << "{HttpProxy:" << a.HttpProxy << " Socks5Proxy:" << a.Socks5Proxy << " Dns:" << a.Dns
    << " EnableTUN:" << b(a.EnableTUN) << " Servers:" << a.Servers << " SmartRouteCnCidrFile:" << a.SmartRouteCnCidrFile
    << " SmartRouteDomainFile:" << a.SmartRouteDomainFile << " WorkDir:" << a.WorkDir << " MTU:" << a.MTU
    << " TUNFd:" << a.TUNFd << " ProtectedIp:" << a.ProtectedIp << " DNSCache:" << b(a.DNSCache)
    << " GatewayInterface:" << a.GatewayInterface << " AppRoute:" << a.AppRoute << "}";
  return o.str();
}

ksocks::ServerConfig NewCfgFromConfig(const WrapperArgs& args) {
  log::Info("new cfg from config: {}", FormatArgs(args));
  ksocks::ServerConfig c;
  // Entries are kept exactly; an empty text is one empty entry.
  std::size_t start = 0;
  for (;;) {
    auto comma = args.Servers.find(',', start);
    c.Servers.push_back(args.Servers.substr(start, comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  c.Token = args.Token;
  c.MTU = uint32_t(args.MTU);
  c.Socks5Proxy = args.Socks5Proxy;
  c.SmartRouteCnCidrFile = args.SmartRouteCnCidrFile;
  c.SmartRouteDomainFile = args.SmartRouteDomainFile;
  c.WorkDir = args.WorkDir;
  c.GatewayInterface = args.GatewayInterface;
  c.AppRouteMode = args.AppRoute;
  c.AppRouteList = args.AppRouteList;
  c.Fd = -1;
  c.DNSCacheDisable = !args.DNSCache;
  if (args.EnableTUN) {
    switch (OsPlatform) {
      case OSPlatformWindows: c.Fd = 0; break;
      case OSPlatformDarwin:
      case OSPlatformLinux:
      case OSPlatformAndroid: c.Fd = args.TUNFd; break;
      case OSPlatformIOS: break;
    }
  }
  return c;
}

Result<void> doSystem(const std::string& command) {
  log::Debug("run cmd: {}", command);
  auto words = ShellSplit(command);
  if (!words) return Err(words.error());
  if (words->empty()) return Err("empty command");
  std::string out;
  auto r = RunProcess(*words, &out);
  log::Debug("result: {}", out);
  return r;
}

Result<void> EnableIPv6(const std::string& deviceName, const std::string& confRoot) {
  // The name becomes a path: nothing that could leave the folder.
  if (deviceName.empty() || deviceName == "." || deviceName == ".." ||
      deviceName.find('/') != std::string::npos || deviceName.find('\0') != std::string::npos)
    return Err("bad device name: " + deviceName);
  const std::string path = confRoot + "/" + deviceName + "/disable_ipv6";
  std::FILE* f = std::fopen(path.c_str(), "w");
  if (!f) return Err(fmt::format("open {}: {}", path, std::strerror(errno)));
  const bool ok = std::fputs("0\n", f) >= 0;
  if (std::fclose(f) != 0 || !ok) return Err(fmt::format("write {}: {}", path, std::strerror(errno)));
  return {};
}

void RouteIPv6IntoAdapter(const std::string& name) {
  // IPv6 must not go around the tunnel: the whole IPv6 space is routed into
  // the adapter too (two halves, so they win over a default route without
  // replacing it), where the stack refuses it at once, so applications fall
  // back to IPv4 instead of leaking or hanging. Kernels built without IPv6
  // fail these commands, and then there is no IPv6 to leak either.
  if (auto r = EnableIPv6(name); !r) log::Debug("enable ipv6 on {}: {}", name, r.error().msg);
  doSystem(fmt::format("ip -6 addr add {}/64 dev {}", kAdapterIPv6, name));
  doSystem(fmt::format("ip -6 route add ::/1 dev {}", name));
  doSystem(fmt::format("ip -6 route add 8000::/1 dev {}", name));
}

Result<std::unique_ptr<Wrapper>> Wrapper::NewWrapper(const Executor& ex, const WrapperArgs& args) {
  std::unique_ptr<Wrapper> w(new Wrapper(ex, args));
  auto s = ksocks::Server::NewServer(ex, NewCfgFromConfig(args));
  if (!s) return Err(s.error());
  w->server_ = *s;
  w->server_->Status.store(ksocks::StatusConnecting);
  return w;
}

void Wrapper::Start() {
  server_->Start();
  if (!cfg_.EnableTUN) return;
  std::string name = server_->TUNDeviceName();
  if (!name.empty()) {
    if (OsPlatform == OSPlatformWindows) {
      doSystem(fmt::format(
          "netsh interface ipv4 set address name={} source=static addr={} mask=255.255.255.0 gateway={} gwmetric=1",
          name, "192.168.224.12", "192.168.224.12"));
      doSystem("netsh interface ip delete destinationcache");
    } else if (OsPlatform == OSPlatformLinux) {
      doSystem(fmt::format("ip addr add {}/24 dev {}", "192.168.133.2", name));
      doSystem(fmt::format("ip link set dev {} up", name));
      doSystem(fmt::format("ip route add 0.0.0.0/1 via {}", ksocks::kAdapterPeer));
      doSystem(fmt::format("ip route add 128.0.0.0/1 via {}", ksocks::kAdapterPeer));
      RouteIPv6IntoAdapter(name);
    } else {
      name.clear();
    }
  }
  wg_.Add(1);
  Spawn(ex_, [this, name]() -> Task<void> { co_await UpdateDNS(name); });
}

void Wrapper::Shutdown() {
  server_->Shutdown();
  cancel_.Cancel();
  wg_.Wait();
}

Task<void> Wrapper::UpdateDNS(std::string deviceName) {
  std::string current;
  SaveHostDNS();
  if (!cfg_.Dns.empty()) {
    SetHostDNS(deviceName, cfg_.Dns);
    log::Info("force force set dns to {}", cfg_.Dns);
  } else if (OsPlatform == OSPlatformLinux && !deviceName.empty()) {
    // Until a session names the tunnel's server, the host asks the adapter,
    // which holds the query: the uplink's resolver never sees a name.
    SetHostDNS(deviceName, ksocks::kAdapterPeer);
  }
  // Keep taking addresses even when they are ignored: the pool blocks once ten wait.
  for (;;) {
    auto a = co_await server_->RemoteDNSChan.Take();
    if (!a) break;
    if (!cfg_.Dns.empty()) continue;
    auto ip = *a;
    if (ip.is_v6() && ip.to_v6().is_v4_mapped()) ip = asio::ip::make_address_v4(asio::ip::v4_mapped, ip.to_v6());
    std::string text = ip.to_string();
    if (text == current) continue;
    log::Info("update dns {} from remote", text);
    SetHostDNS(deviceName, text);
    current = text;
  }
  RestoreHostDNS();
  wg_.Done();
}

}  // namespace zv::wrapper
