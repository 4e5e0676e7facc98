/*
 * Checks how long DNSCache keeps a reply, that callers and cache don't share messages, what
 * Cleanup removes and logs, and that parallel use leaves entries whole. Response builds the
 * replies to store. All but the parallel test hand the cache a FakeClock and move its time by
 * hand, so expiry is tested to the nanosecond without sleeping.
 */
#include <gtest/gtest.h>

#include <thread>

#include "dns/dns.h"
#include "log/log.h"

namespace zv::dns {
namespace {

using namespace std::chrono_literals;

// Fn's closure holds a pointer to this object, so the clock must stay in place and outlive the
// cache; the tests declare it first for that reason.
struct FakeClock {
  DNSCache::Clock::time_point t = DNSCache::Clock::time_point{} + 1000h;
  DNSCache::NowFn Fn() {
    return [this] { return t; };
  }
};

Message Response(const char* name, std::vector<uint32_t> ttls, uint16_t id = 1) {
  auto q = Message::NewQuery(name, kTypeA, id);
  auto r = Message::ReplyTo(*q);
  int n = 0;
  for (auto ttl : ttls)
    EXPECT_TRUE(r.AddAnswer(std::string(name) + " " + std::to_string(ttl) + " IN A 10.0.0." +
                            std::to_string(++n)));
  return r;
}

// The expected life is the largest TTL, but at least the cache's 300 seconds; a TTL with the top
// bit set counts as zero. So {299} gives 300 and {0x80000000, 600} gives 600.
struct LifetimeCase {
  const char* name;
  std::vector<uint32_t> ttls;
  std::chrono::seconds life;
};

class CacheLifetime : public ::testing::TestWithParam<LifetimeCase> {};

TEST_P(CacheLifetime, EntryLivesExactlyItsLifetime) {
  FakeClock clk;
  DNSCache cache(300, clk.Fn());
  const auto t0 = clk.t;
  cache.Set("example.com._1", Response("example.com.", GetParam().ttls));
  clk.t = t0 + GetParam().life;  // the last moment it is still fresh
  EXPECT_TRUE(cache.Get("example.com._1").has_value());
  clk.t = t0 + GetParam().life + 1ns;  // one moment after the expiry
  EXPECT_FALSE(cache.Get("example.com._1").has_value());
  EXPECT_EQ(cache.Size(), 0u);  // the expired Get removed it
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CacheLifetime,
    ::testing::Values(LifetimeCase{"ttl_30_and_60", {30, 60}, 300s},
                      LifetimeCase{"ttl_7200", {7200}, 7200s}, LifetimeCase{"no_answers", {}, 300s},
                      LifetimeCase{"zero_ttls_ignored", {0, 0}, 300s},
                      LifetimeCase{"largest_nonzero_wins", {0, 400, 3600, 20}, 3600s},
                      LifetimeCase{"just_below_floor", {299}, 300s},
                      LifetimeCase{"just_above_floor", {301}, 301s},
                      LifetimeCase{"largest_positive_ttl", {0x7fffffff}, 2147483647s},
                      LifetimeCase{"top_bit_set_counts_as_zero", {0x80000000u, 600}, 600s},
                      LifetimeCase{"all_ones_counts_as_zero", {0xffffffffu}, 300s}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Cache, GetAndSetWorkOnCopies) {
  FakeClock clk;
  DNSCache cache(300, clk.Fn());
  auto resp = Response("example.com.", {60}, 100);
  cache.Set("k", resp);
  resp.SetId(555);  // the caller keeps using its own message
  ASSERT_TRUE(resp.AddAnswer("example.com. 60 IN A 10.9.9.9"));

  auto a = cache.Get("k");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->Id(), 100);
  EXPECT_EQ(a->AnswerCount(), 1u);
  a->SetId(4242);  // as the interception does with every hit
  auto b = cache.Get("k");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->Id(), 100);

  cache.Set("k", Response("example.com.", {60}, 200));  // replaces
  EXPECT_EQ(cache.Get("k")->Id(), 200);
  EXPECT_FALSE(cache.Get("other").has_value());
  EXPECT_EQ(cache.CacheHit.load(), 0);  // Get never counts
  EXPECT_EQ(cache.CacheMiss.load(), 0);
}

TEST(Cache, CleanupDropsExpiredAndLogsTheHitRate) {
  FakeClock clk;
  DNSCache cache(300, clk.Fn());
  cache.Set("short", Response("a.example.", {10}));
  cache.Set("long", Response("b.example.", {7200}));
  // The TTL of 10 was raised to 300, so 301 seconds expire "short" but not "long".
  clk.t += 301s;
  // Get leaves the counters alone, so they are set here: 3 hits of 4 queries make 75.00%.
  cache.CacheHit += 3;
  cache.CacheMiss += 1;
  {
    log::Capture cap;
    cache.Cleanup();
    EXPECT_TRUE(cap.Contains("level=info msg=\"dns query count: 4, cache rate: 75.00%\""))
        << cap.Text();
  }
  EXPECT_EQ(cache.Size(), 1u);
  EXPECT_TRUE(cache.Get("long").has_value());
  EXPECT_EQ(cache.CacheHit.load(), 0);
  EXPECT_EQ(cache.CacheMiss.load(), 0);
  {
    log::Capture cap;
    cache.Cleanup();  // no queries since the last run: nothing to say
    EXPECT_FALSE(cap.Contains("dns query count")) << cap.Text();
  }
  cache.CacheMiss += 3;
  log::Capture cap;
  cache.Cleanup();
  EXPECT_TRUE(cap.Contains("dns query count: 3, cache rate: 0.00%")) << cap.Text();
}

TEST(Cache, ParallelUseKeepsEntriesWhole) {
  DNSCache cache(300);
  std::vector<std::thread> ts;
  std::atomic<int> bad{0};
  for (int t = 0; t < 4; ++t)
    ts.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) {
        std::string name = "h" + std::to_string(i % 20) + ".example.";
        // 20 and 3 share no factor, so i = k, k+20, k+40 leave all three remainders and every
        // thread stores every name; hence the final size of 20.
        if ((i + t) % 3 == 0) cache.Set(name, Response(name.c_str(), {60}, uint16_t(i)));
        // A miss is fine, as the name may not be stored yet; only a mixed-up entry counts as bad.
        if (auto m = cache.Get(name); m && (m->QuestionName() != name || m->AnswerCount() != 1))
          ++bad;
        if (i % 100 == 0) cache.Cleanup();
      }
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(cache.Size(), 20u);
}

}  // namespace
}  // namespace zv::dns
