// Host DNS on Windows: the adapter's DNS server through netsh.
#include "wrapper/wrapper.h"

#include "log/log.h"

namespace zv::wrapper {

void SetHostDNS(const std::string& deviceName, const std::string& address) {
  doSystem(fmt::format("netsh interface ipv4 set dnsservers name={} static address={} register=none validate=no",
                       deviceName, address));
}

void SaveHostDNS() {}
void RestoreHostDNS() {}

}  // namespace zv::wrapper
