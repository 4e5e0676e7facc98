// Host DNS on Darwin: the primary network service's DNS through scutil, saved
// when the DNS task starts and put back when it ends.
#include <memory>
#include <mutex>

#include "log/log.h"
#include "wrapper/scutil.h"
#include "wrapper/wrapper.h"

namespace zv::wrapper {

namespace {
std::mutex mu;
std::unique_ptr<DNSManager> manager;
bool looked = false;

// Found on first use rather than before main: a run without TUN mode never
// needs to start scutil at all.
DNSManager* Manager() {
  if (!looked) {
    looked = true;
    if (auto id = getNetworkService()) {
      manager = std::make_unique<DNSManager>(*id);
      log::Debug("Primary service: {}", *id);
    }
  }
  return manager.get();
}
}  // namespace

void SaveHostDNS() {
  std::lock_guard lk(mu);
  if (auto* m = Manager()) m->SaveOriginDNS();
}

void SetHostDNS(const std::string&, const std::string& address) {
  std::lock_guard lk(mu);
  if (auto* m = Manager())
    if (auto r = m->ChangeDNS(address); !r) log::Error("change dns: {}", r.error().msg);
}

void RestoreHostDNS() {
  std::lock_guard lk(mu);
  if (auto* m = Manager())
    if (m->RestoreOriginDNS()) manager.reset();
}

}  // namespace zv::wrapper
