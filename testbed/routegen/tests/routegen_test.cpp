// The generator's files, read back by the core's own loaders.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "log/log.h"
#include "policyroute/domain.h"
#include "policyroute/route.h"

namespace {

namespace fs = std::filesystem;

// Owns a fresh temporary directory per test. Declared first in each test, it is destroyed last,
// after matchers and streams that use files in it.
struct Dir {
  fs::path p;
  Dir() {
    std::string t = (fs::temp_directory_path() / "zv-routegen-XXXXXX").string();
    // `mkdtemp` overwrites the six X's in place, hence the writable string, whose final text
    // becomes the path.
    if (!::mkdtemp(t.data())) std::abort();
    p = t;
  }
  ~Dir() { fs::remove_all(p); }
  std::string F(const char* n) const { return (p / n).string(); }
};

std::string Tool() {
  const char* bin = std::getenv("ZV_BIN_DIR");
  return std::string(bin ? bin : "build/bin") + "/zorvik-routegen";
}

// Gives the raw status from `std::system`, not the tool's exit code, so tests should only compare
// it with 0.
int RunTool(const std::string& args) {
  return std::system((Tool() + " " + args + " >/dev/null 2>&1").c_str());
}

TEST(Routegen, FilesLoadInTheCore) {
  Dir d;
  // The temporary stream closes at the end of the statement, so the text is on disk before the
  // tool runs.
  std::ofstream(d.F("nets.txt")) << "# direct ranges\n1.0.1.0/24\n\n223.5.5.5\n";
  std::ofstream(d.F("names.txt")) << "Example.COM\n.leading.org\n";
  ASSERT_EQ(RunTool("cidr " + d.F("nets.txt") + " " + d.F("cn.bin")), 0);
  ASSERT_EQ(RunTool("domain " + d.F("names.txt") + " " + d.F("domains.bin")), 0);

  auto set = zv::policyroute::LoadCidrFile(d.F("cn.bin"));
  ASSERT_TRUE(set) << set.error().msg;
  EXPECT_TRUE(set->Contains(asio::ip::make_address("1.0.1.200")));
  EXPECT_TRUE(set->Contains(asio::ip::make_address("223.5.5.5")));
  // The neighbour just below shows that the bare address became a /32 and nothing wider.
  EXPECT_FALSE(set->Contains(asio::ip::make_address("223.5.5.4")));

  auto m = zv::policyroute::NewBotdbDomainMatcher(d.F("domains.bin"), d.F("work"));
  ASSERT_NE(m, nullptr);
  EXPECT_TRUE(m->Match("www.example.com"));  // written lower-cased
  EXPECT_TRUE(m->Match("leading.org"));
  // Lets go of the first matcher before another is opened on the same work directory.
  m.reset();

  // Same names, same digest: the second start does not import.
  ASSERT_EQ(RunTool("domain " + d.F("names.txt") + " " + d.F("again.bin")), 0);
  // Capturing must begin before the second matcher is built, since the message is logged during
  // that call.
  zv::log::Capture cap;
  m = zv::policyroute::NewBotdbDomainMatcher(d.F("again.bin"), d.F("work"));
  ASSERT_NE(m, nullptr);
  EXPECT_TRUE(cap.Contains("matched, no need to update, current domain count: 3")) << cap.Text();
}

// A country's rows of an IP-to-country CSV become exactly the networks that
// cover them: merged where they touch, split where they are not aligned.
TEST(Routegen, CountryRangesBecomeExactNetworks) {
  Dir d;
  std::ofstream(d.F("db.csv")) << "1.0.0.0,1.0.0.255,AU\n"
                                  "1.0.1.0,1.0.3.255,CN\n"       // 1.0.1.0/24 + 1.0.2.0/23
                                  "1.0.4.0,1.0.7.255,CN\n"       // touches the previous row: merged
                                  "1.0.8.0,1.0.8.255,JP\n"
                                  "36.0.0.7,36.0.0.9,CN\n"       // unaligned: /32, /31
                                  "223.255.255.255,223.255.255.255,CN\n";
  ASSERT_EQ(RunTool("ranges " + d.F("db.csv") + " " + d.F("cn.bin") + " --country CN"), 0);
  auto set = zv::policyroute::LoadCidrFile(d.F("cn.bin"));
  ASSERT_TRUE(set) << set.error().msg;
  // The cases sit on both sides of the range edges, where a block too wide or too narrow would
  // show.
  struct Case {
    const char* ip;
    bool in;
  } cases[] = {{"1.0.0.255", false}, {"1.0.1.0", true},   {"1.0.3.255", true},   {"1.0.4.0", true},
               {"1.0.7.255", true},  {"1.0.8.0", false},  {"36.0.0.6", false},   {"36.0.0.7", true},
               {"36.0.0.9", true},   {"36.0.0.10", false}, {"223.255.255.255", true}, {"223.255.255.254", false}};
  for (auto& c : cases) EXPECT_EQ(set->Contains(asio::ip::make_address(c.ip)), c.in) << c.ip;
  // 1.0.1.0/24, 1.0.2.0/23, 1.0.4.0/22, 36.0.0.7/32, 36.0.0.8/31, 223.255.255.255/32
  std::ifstream f(d.F("cn.bin"), std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(f)), {});
  // Stops the test here on a short file, before the first byte is indexed.
  ASSERT_GE(bytes.size(), 4u);
  // The file starts with the network count, low byte first.
  EXPECT_EQ(uint8_t(bytes[0]), 6);
  // Four bytes of count, then five per network (four address bytes and the prefix): 4 + 6 * 5 =
  // 34.
  EXPECT_EQ(bytes.size(), 4u + 6 * 5);

  // The first address lies above the last, so the row is refused as no range.
  std::ofstream(d.F("bad.csv")) << "1.0.1.0,1.0.0.0,CN\n";
  EXPECT_NE(RunTool("ranges " + d.F("bad.csv") + " " + d.F("x.bin") + " --country CN"), 0);
  // The file itself is valid here; the run fails because no row carries ZZ.
  EXPECT_NE(RunTool("ranges " + d.F("db.csv") + " " + d.F("x.bin") + " --country ZZ"), 0);
  // Covers both failed runs: each must stop before the output file is created.
  EXPECT_FALSE(fs::exists(d.F("x.bin")));
}

TEST(Routegen, RefusesWhatItCannotWrite) {
  Dir d;
  // One past the longest IPv4 prefix, 32.
  std::ofstream(d.F("bad.txt")) << "1.0.1.0/33\n";
  EXPECT_NE(RunTool("cidr " + d.F("bad.txt") + " " + d.F("x.bin")), 0);
  std::ofstream(d.F("names.txt")) << "example.com\n";
  // The names are fine, but the digest has 2 digits where 32 are required.
  EXPECT_NE(RunTool("domain " + d.F("names.txt") + " " + d.F("x.bin") + " --digest 12"), 0);
  EXPECT_NE(RunTool("bogus a b"), 0);
  EXPECT_FALSE(fs::exists(d.F("x.bin")));
}

}  // namespace
