#pragma once
// The resolver interface and the response cache of the tunnel's DNS interception.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "dns/message.h"
#include "util/asio_util.h"
#include "util/error.h"

namespace zv::dns {

class DNSResolver {
 public:
  virtual ~DNSResolver() = default;
  virtual Result<void> Close() = 0;
  // query must hold at least one question.
  virtual Task<Result<Message>> Exchange(const Message& query) = 0;
};

// Responses by question, kept at least `ttl` seconds (longer when an answer's
// own TTL is longer). Safe for any number of parallel callers.
class DNSCache {
 public:
  using Clock = std::chrono::steady_clock;
  using NowFn = std::function<Clock::time_point()>;

  // now: the clock entries expire by (tests pass their own).
  explicit DNSCache(int64_t ttl, NowFn now = {});

  // A deep copy of the stored response; an expired entry is removed and not returned.
  std::optional<Message> Get(const std::string& key);
  // Stores a deep copy, replacing any entry under key.
  void Set(const std::string& key, const Message& response);
  // Drops expired entries, then logs the query count and hit rate since the last run.
  void Cleanup();

  std::size_t Size() const;
  int64_t Ttl() const { return ttl_; }

  // Counted by the caller; read and reset by Cleanup.
  std::atomic<int64_t> CacheHit{0};
  std::atomic<int64_t> CacheMiss{0};

 private:
  struct dnsEntry {
    Message response;
    Clock::time_point expiry;
  };

  const int64_t ttl_;
  const NowFn now_;
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, dnsEntry> cache_;
};

// How long a response is kept: the larger of ttl and its largest non-zero answer TTL.
std::chrono::seconds CacheLifetime(const Message& response, int64_t ttl);

std::shared_ptr<DNSCache> NewDNSCache(int64_t ttl);

}  // namespace zv::dns
