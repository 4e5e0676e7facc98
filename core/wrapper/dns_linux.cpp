// Host DNS on Linux: with systemd-resolved, the adapter's link gets the DNS
// server and the routing domain "~." so every query goes through the tunnel;
// without it the host's resolver configuration is left alone.
#include <sys/stat.h>

#include <mutex>

#include "log/log.h"
#include "wrapper/wrapper.h"

namespace zv::wrapper {

namespace {
bool HaveResolved() {
  struct stat st {};
  return ::stat("/run/systemd/resolve/io.systemd.Resolve", &st) == 0;
}
}  // namespace

void SetHostDNS(const std::string& deviceName, const std::string& address) {
  if (deviceName.empty()) return;
  static const bool resolved = HaveResolved();
  if (!resolved) {
    static std::once_flag once;
    std::call_once(once, [] { log::Info("systemd-resolved not running, host DNS settings left unchanged"); });
    return;
  }
  doSystem(fmt::format("resolvectl dns {} {}", deviceName, address));
  doSystem(fmt::format("resolvectl domain {} ~.", deviceName));
}

void SaveHostDNS() {}
void RestoreHostDNS() {}

}  // namespace zv::wrapper
