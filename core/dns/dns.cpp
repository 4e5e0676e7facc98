#include "dns/dns.h"

#include <mutex>

#include "log/log.h"

namespace zv::dns {

std::chrono::seconds CacheLifetime(const Message& response, int64_t ttl) {
  int64_t life = ttl;
  // A TTL with its top bit set counts as zero (RFC 2181, section 8): read as
  // a plain number it would pin the answer for decades.
  for (uint32_t t : response.AnswerTtls())
    if (t != 0 && t <= 0x7fffffffu && int64_t(t) > life) life = t;
  return std::chrono::seconds(life);
}

DNSCache::DNSCache(int64_t ttl, NowFn now)
    : ttl_(ttl), now_(now ? std::move(now) : NowFn(&Clock::now)) {}

std::shared_ptr<DNSCache> NewDNSCache(int64_t ttl) { return std::make_shared<DNSCache>(ttl); }

std::optional<Message> DNSCache::Get(const std::string& key) {
  const auto now = now_();
  {
    std::shared_lock lk(mu_);
    auto it = cache_.find(key);
    if (it == cache_.end()) return std::nullopt;
    if (!(now > it->second.expiry)) return it->second.response.Clone();
  }
  // Expired: remove it, unless another caller has stored a fresh one meanwhile.
  std::unique_lock lk(mu_);
  auto it = cache_.find(key);
  if (it != cache_.end() && now > it->second.expiry) cache_.erase(it);
  return std::nullopt;
}

void DNSCache::Set(const std::string& key, const Message& response) {
  dnsEntry e{response.Clone(), now_() + CacheLifetime(response, ttl_)};
  std::unique_lock lk(mu_);
  cache_.insert_or_assign(key, std::move(e));
}

void DNSCache::Cleanup() {
  const auto now = now_();
  {
    std::unique_lock lk(mu_);
    std::erase_if(cache_, [&](const auto& kv) { return kv.second.expiry < now; });
  }
  // exchange reads and resets in one step, so no increment is lost between the two
  const int64_t hits = CacheHit.exchange(0);
  const int64_t misses = CacheMiss.exchange(0);
  const int64_t total = hits + misses;
  if (total > 0)
    log::Info("dns query count: {}, cache rate: {:.2f}%", total,
              double(hits) / double(total) * 100.0);
}

std::size_t DNSCache::Size() const {
  std::shared_lock lk(mu_);
  return cache_.size();
}

}  // namespace zv::dns
