/*
 * Checks that a router answers address ranges as soon as it is built, while its domain list loads
 * in the background, and that a failed load leaves domain lookups false. The tests write list
 * files into a temporary folder, build the router, and wait for the loader before they rely on its
 * domain answers. Captured log text shows what loading and lookups report. A separate table checks
 * how durations are printed.
 */
#include "policyroute/route.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "log/log.h"
#include "policyroute/duration_text.h"
#include "route_files.h"

namespace zv::policyroute {
namespace {

using namespace std::chrono_literals;
using testing::DigestOf;
using testing::TempDir;

TEST(Router, MatchDomainIsFalseUntilTheDatabaseIsLoaded) {
  TempDir dir;
  auto cidr = testing::WriteCidrList(dir, "cn.bin", {{{1, 0, 1, 0}, 24}});
  // The list arrives through a pipe: the loader blocks on it for as long as the
  // test holds the list back, so "still loading" is a state, not a race.
  const auto fifo = dir.File("list.fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

  // Capturing starts before the router exists, so no message from its background load can be
  // missed.
  log::Capture cap;
  auto router = NewRouter(cidr, fifo, dir.File("work"));
  ASSERT_NE(router, nullptr);
  auto* ios = dynamic_cast<PolicyRouteIOS*>(router.get());
  ASSERT_NE(ios, nullptr);
  EXPECT_TRUE(router->Contains(asio::ip::make_address("1.0.1.9")));  // ranges are ready at once
  EXPECT_FALSE(router->MatchDomain("www.example.com"));
  // Nobody has opened the pipe for writing yet, so the load cannot finish and the wait has to time
  // out.
  EXPECT_FALSE(ios->WaitDomainLoader(50ms));
  EXPECT_FALSE(router->MatchDomain("www.example.com"));

  {
    // Leaving this block closes the writer, so the reader sees the end of the data before the test
    // waits for the load.
    auto bytes = EncodeDomainList(DigestOf(5), std::vector<std::string>{"example.com"});
    std::ofstream w(fifo, std::ios::binary);  // opens once the loader reads
    w.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  }
  ASSERT_TRUE(ios->WaitDomainLoader(30s));
  EXPECT_TRUE(cap.Contains("level=info msg=\"load domain matcher success, cost: ")) << cap.Text();
  EXPECT_TRUE(router->MatchDomain("www.example.com"));
  // Letter case and a trailing dot make no difference: this still matches the listed example.com.
  EXPECT_TRUE(router->MatchDomain("Example.COM."));
  EXPECT_FALSE(router->MatchDomain("example.org"));
}

TEST(Router, FailedDatabaseLeavesRangesWorkingAndMatchesNothing) {
  TempDir dir;
  auto cidr = testing::WriteCidrList(dir, "cn.bin", {{{1, 0, 1, 0}, 24}});
  log::Capture cap;
  auto router = NewRouter(cidr, dir.File("absent.bin"), dir.File("work"));
  ASSERT_NE(router, nullptr);
  // True here means the loader has finished, not that it succeeded: the list file does not exist.
  ASSERT_TRUE(static_cast<PolicyRouteIOS&>(*router).WaitDomainLoader(30s));
  EXPECT_TRUE(cap.Contains("failed to open domain file: open ")) << cap.Text();
  // The cost line is logged whether or not the matcher could be built.
  EXPECT_TRUE(cap.Contains("load domain matcher success, cost: ")) << cap.Text();
  EXPECT_FALSE(router->MatchDomain("www.example.com"));
  EXPECT_TRUE(router->Contains(asio::ip::make_address("1.0.1.9")));
}

TEST(Router, MatchDomainLogsEachLookupAtDebugLevel) {
  TempDir dir;
  auto cidr = testing::WriteCidrList(dir, "cn.bin", {});
  auto list = testing::WriteDomainList(dir, "l.bin", DigestOf(2), {"example.com"});
  auto router = NewRouter(cidr, list, dir.File("work"));
  ASSERT_NE(router, nullptr);
  ASSERT_TRUE(static_cast<PolicyRouteIOS&>(*router).WaitDomainLoader(30s));
  EXPECT_FALSE(router->Contains(asio::ip::make_address("1.0.1.9")));  // count 0: nothing is direct

  log::Capture cap;
  // Debug level is on just for these two lookups. They use EXPECT, which carries on after a
  // mismatch, so the level is set back to info even then.
  log::SetLevel(log::Level::kDebug);
  EXPECT_TRUE(router->MatchDomain("www.example.com."));
  EXPECT_FALSE(router->MatchDomain("www.example.org."));
  log::SetLevel(log::Level::kInfo);
  EXPECT_TRUE(cap.Contains("match domain: www.example.com., cost: ")) << cap.Text();
  EXPECT_TRUE(cap.Contains(", china domain: true")) << cap.Text();
  EXPECT_TRUE(cap.Contains("match domain: www.example.org., cost: ")) << cap.Text();
  EXPECT_TRUE(cap.Contains(", china domain: false")) << cap.Text();
}

TEST(DurationText, ReadsLikeAnOperatorWouldWriteIt) {
  // Fractions lose their trailing zeros and larger units split off: 63250ms is one minute plus
  // 3.25 seconds, "1m3.25s", while a full hour keeps its zero parts, "1h0m0s".
  struct {
    std::chrono::nanoseconds d;
    const char* want;
  } cases[] = {
      {0ns, "0s"},  {850ns, "850ns"}, {12500ns, "12.5µs"},  {1234567ns, "1.234567ms"},
      {3ms, "3ms"}, {2500ms, "2.5s"}, {63250ms, "1m3.25s"}, {3600s, "1h0m0s"},
  };
  for (auto& c : cases) EXPECT_EQ(DurationText(c.d), c.want);
}

}  // namespace
}  // namespace zv::policyroute
