#pragma once
// The direct-or-tunnel decision: a destination address inside the direct range
// set, or a name on the domain list, goes out directly instead of through the tunnel.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "policyroute/cidr_set.h"
#include "policyroute/domain.h"
#include "util/asio_util.h"

namespace zv::policyroute {

class PolicyRoute {
 public:
  virtual ~PolicyRoute() = default;
  virtual bool Contains(const asio::ip::address& ip) const = 0;
  virtual bool MatchDomain(std::string_view domain) const = 0;
};

class PolicyRouteIOS final : public PolicyRoute {
 public:
  explicit PolicyRouteIOS(CidrSet ranger);
  // Waits for the loader (an import in progress stops at its next batch).
  ~PolicyRouteIOS() override;

  bool Contains(const asio::ip::address& ip) const override;
  // False until the domain database is loaded, and for good when it failed.
  bool MatchDomain(std::string_view domain) const override;

  // Waits up to `timeout` for the loader to finish (successfully or not);
  // true when it has.
  bool WaitDomainLoader(std::chrono::milliseconds timeout) const;

 private:
  friend std::shared_ptr<PolicyRoute> NewRouter(const std::string&, const std::string&,
                                                const std::string&);
  void StartLoader(std::string domainFile, std::string workDir);

  const CidrSet ranger_;
  // Written once by the loader, read by every query task.
  std::atomic<std::shared_ptr<const BotdbDomainMatcher>> domain_matcher_;

  mutable std::mutex mu_;
  mutable std::condition_variable loaded_cv_;
  bool loaded_ = false;
  std::jthread loader_;
};

// Builds the router from the range file (read at once) and starts loading the
// domain database in the background. Null when the range file cannot be read or
// does not fit its format; the caller then sends everything through the tunnel.
std::shared_ptr<PolicyRoute> NewRouter(const std::string& cnCidrFile, const std::string& domainFile,
                                       const std::string& workDir);

// The range file's entries as a range set (logs each network it cannot insert).
Result<CidrSet> LoadCidrFile(const std::string& path);

}  // namespace zv::policyroute
