// Host DNS on Linux. With systemd-resolved, the adapter's link gets the DNS
// server and the routing domain "~." so every query goes through the tunnel
// (the setting goes away with the link). Without it, /etc/resolv.conf is
// pointed at the tunnel's DNS server while the tunnel is up and put back at
// the end; a run that was killed leaves the original in the backup, which the
// next start (and the local service, when it sees the core die) puts back.
#include <sys/stat.h>

#include <mutex>

#include "log/log.h"
#include "util/resolv_conf.h"
#include "wrapper/wrapper.h"

namespace zv::wrapper {

namespace {
bool HaveResolved() {
  struct stat st {};
  return ::stat("/run/systemd/resolve/io.systemd.Resolve", &st) == 0;
}

bool Resolved() {
  static const bool resolved = HaveResolved();
  return resolved;
}

void RestoreResolvConf(const char* when) {
  auto r = resolvconf::Restore(resolvconf::kPath);
  if (!r) {
    log::Error("Failed to restore {}: {}", resolvconf::kPath, r.error().msg);
  } else if (*r) {
    log::Info("restored {} {}", resolvconf::kPath, when);
  }
}
}  // namespace

void SetHostDNS(const std::string& deviceName, const std::string& address) {
  if (deviceName.empty()) return;
  if (!Resolved()) {
    auto r = resolvconf::Point(resolvconf::kPath, {address});
    if (!r) log::Error("Failed to set DNS in {}: {}", resolvconf::kPath, r.error().msg);
    return;
  }
  doSystem(fmt::format("resolvectl dns {} {}", deviceName, address));
  doSystem(fmt::format("resolvectl domain {} ~.", deviceName));
}

// A backup at start is what a run that never got to its clean-up left behind.
void SaveHostDNS() { RestoreResolvConf("left by an earlier run"); }
void RestoreHostDNS() { RestoreResolvConf("at stop"); }

}  // namespace zv::wrapper
