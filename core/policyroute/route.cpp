/*
 * Builds the router from its two input files and answers its queries. The range file is read and
 * checked first, and a router exists only if that succeeds; the domain database is then opened on
 * the loader thread, which publishes the matcher through an atomic pointer and afterwards sets a
 * flag under the mutex for waiters. Address queries read a set that no longer changes and name
 * queries load the pointer, so neither takes the mutex.
 */
#include "policyroute/route.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "log/log.h"
#include "policyroute/cidr_file.h"
#include "policyroute/duration_text.h"

namespace zv::policyroute {

namespace {

Result<std::vector<uint8_t>> ReadWholeFile(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return Err("open " + path + ": " + std::strerror(errno));
  std::vector<uint8_t> out;
  uint8_t chunk[1 << 16];
  std::size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) out.insert(out.end(), chunk, chunk + n);
  // fread returns 0 both at the end and on an error; the stream's error flag tells them apart. It
  // and errno are saved before fclose, which ends the stream and may change errno.
  const bool failed = std::ferror(f);
  const int e = errno;
  std::fclose(f);
  if (failed) return Err("read " + path + ": " + std::strerror(e));
  return out;
}

}  // namespace

Result<CidrSet> LoadCidrFile(const std::string& path) {
  auto bytes = ReadWholeFile(path);
  if (!bytes) return Err(bytes.error());
  auto count = CidrFileCount(*bytes);
  if (!count) return Err(count.error());
  log::Info("iprange_len: {}", *count);
  auto entries = ParseCidrFile(*bytes);
  if (!entries) return Err(entries.error());
  CidrSet set;
  for (const auto& e : *entries) {
    // A network that cannot be inserted is logged and skipped; the others still load.
    if (auto r = set.InsertV4(e.network, e.prefix); !r)
      log::Error("failed to insert {}: {}", NetworkText(e.network, e.prefix), r.error().msg);
  }
  return set;
}

std::shared_ptr<PolicyRoute> NewRouter(const std::string& cnCidrFile, const std::string& domainFile,
                                       const std::string& workDir) {
  auto set = LoadCidrFile(cnCidrFile);
  if (!set) {
    log::Error("failed to read cn cidr file: {}", set.error().msg);
    return nullptr;
  }
  auto router = std::make_shared<PolicyRouteIOS>(std::move(*set));
  router->StartLoader(domainFile, workDir);
  return router;
}

PolicyRouteIOS::PolicyRouteIOS(CidrSet ranger) : ranger_(std::move(ranger)) {}

// The loader thread holds a plain pointer to this object, so destruction must wait for it. Without
// a started loader there is nothing to join.
PolicyRouteIOS::~PolicyRouteIOS() {
  if (loader_.joinable()) {
    loader_.request_stop();
    loader_.join();
  }
}

void PolicyRouteIOS::StartLoader(std::string domainFile, std::string workDir) {
  // The import is blocking file work that may take seconds on a first start,
  // so it runs on a thread of its own rather than on the network executor.
  loader_ = std::jthread([this, domainFile = std::move(domainFile),
                          workDir = std::move(workDir)](std::stop_token stop) {
    const auto start = std::chrono::steady_clock::now();
    std::shared_ptr<const BotdbDomainMatcher> m = NewBotdbDomainMatcher(domainFile, workDir, stop);
    const auto cost = std::chrono::steady_clock::now() - start;
    // Published before loaded_ is set, so a caller released by WaitDomainLoader finds the result
    // in place. After a failed load the pointer stored is null.
    domain_matcher_.store(std::move(m), std::memory_order_release);
    log::Info("load domain matcher success, cost: {}", DurationText(cost));
    {
      // Setting the flag under the mutex keeps a waiter from missing the notification between its
      // check and its sleep.
      std::lock_guard lk(mu_);
      loaded_ = true;
    }
    loaded_cv_.notify_all();
  });
}

bool PolicyRouteIOS::WaitDomainLoader(std::chrono::milliseconds timeout) const {
  std::unique_lock lk(mu_);
  return loaded_cv_.wait_for(lk, timeout, [&] { return loaded_; });
}

bool PolicyRouteIOS::Contains(const asio::ip::address& ip) const { return ranger_.Contains(ip); }

bool PolicyRouteIOS::MatchDomain(std::string_view domain) const {
  // The local shared pointer keeps the matcher alive for the whole call.
  auto m = domain_matcher_.load(std::memory_order_acquire);
  if (!m) return false;
  const auto start = std::chrono::steady_clock::now();
  const bool found = m->Match(domain);
  if (log::DebugEnabled())
    log::Debug("match domain: {}, cost: {}, china domain: {}", domain,
               DurationText(std::chrono::steady_clock::now() - start), found);
  return found;
}

}  // namespace zv::policyroute
