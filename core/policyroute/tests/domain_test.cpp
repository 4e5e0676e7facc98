/*
 * Tests the domain database through its public calls: write a list file, open a matcher on it in a
 * temporary work folder, then check the Match answers and the log text of the opening. The log is
 * what tells an import from a skipped one and one failure from another, since opening returns just
 * a pointer. An open matcher holds the lock on its database file, so a test that opens the same
 * folder again first resets or closes the earlier matcher. One test keeps it open on purpose, to
 * see the second opener time out.
 */
#include "policyroute/domain.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "log/log.h"
#include "route_files.h"

namespace zv::policyroute {
namespace {

using testing::DigestOf;
using testing::TempDir;
using testing::WriteDomainList;
using testing::WriteFile;

// The matcher is null when opening failed; the log text then holds the reason.
struct Opened {
  std::unique_ptr<BotdbDomainMatcher> m;
  std::string log;
};

// The text covers the opening alone, so lines logged by later Match calls are not in it. No stop
// token is passed, so an import here is never asked to stop early.
Opened Open(const std::string& list, const std::string& work) {
  log::Capture cap;
  auto m = NewBotdbDomainMatcher(list, work);
  return {std::move(m), cap.Text()};
}

bool Has(const std::string& text, const std::string& s) {
  return text.find(s) != std::string::npos;
}

// Six entries, a number the import log checks rely on. They cover a bare name, a leading dot, a
// deep name whose parents are not listed, two one-label names that are imported but cannot be
// matched, and a punycode name.
const std::vector<std::string> kNames = {"example.com", ".leading.org", "deep.sub.example.net",
                                         "localhost",   ".intranet",    "xn--fiqs8s.cn"};

// Suffixes are cut at dots and compared as whole names: a.b.c.example.com is found through its
// parent example.com, while ample.com is not, although the text of a listed name ends with it. In
// example.com.evil.io the listed name is not at the end, so it does not count.
TEST(DomainDb, MatchWalksTheSuffixes) {
  TempDir dir;
  auto o = Open(WriteDomainList(dir, "l.bin", DigestOf(1), kNames), dir.File("work"));
  ASSERT_NE(o.m, nullptr) << o.log;
  struct {
    const char* q;
    bool want;
  } cases[] = {
      {"example.com", true},
      {"www.example.com", true},
      {"a.b.c.example.com", true},
      {"WWW.Example.COM.", true},  // mixed case with the final dot
      {"Example.Com.", true},
      {"ample.com", false},
      {"example.co", false},
      {"com", false},
      {"example.com.evil.io", false},
      {"leading.org", true},  // a listed leading dot matches the bare name
      {"x.y.leading.org", true},
      {"LEADING.ORG.", true},
      {"sub.example.net", false},  // a parent of a listed name is not listed
      {"deep.sub.example.net", true},
      {"x.deep.sub.example.net", true},
      {"localhost", false},  // one label never matches, bare or dotted
      {"localhost.", false},
      {"intranet", false},
      {"INTRANET.", false},
      {"a.localhost", false},  // the walk starts at two labels: a one-label entry is never a suffix
      {"a.intranet", false},
      {"www.xn--fiqs8s.cn", true},
      {"", false},
      {".", false},
      {"..", false},
  };
  for (auto& c : cases) EXPECT_EQ(o.m->Match(c.q), c.want) << c.q;
}

TEST(DomainDb, SecondStartWithTheSameDigestDoesNotImport) {
  TempDir dir;
  const auto work = dir.File("work");
  auto list = WriteDomainList(dir, "l.bin", DigestOf(7), kNames);
  auto first = Open(list, work);
  ASSERT_NE(first.m, nullptr) << first.log;
  EXPECT_TRUE(Has(first.log, "domain count: 6")) << first.log;
  // Gives up the file lock; otherwise the second opening would time out.
  first.m.reset();

  // Same digest, but nothing usable after it: the list must not be read past the digest.
  std::vector<uint8_t> head(16, 7);
  // Read as a list, this tail would announce 4294967295 names with a single byte behind them. An
  // import attempt would fail and return null, so a working second matcher proves that the import
  // was skipped.
  head.insert(head.end(), {0xff, 0xff, 0xff, 0xff, 0x01});
  WriteFile(list, head);
  auto second = Open(list, work);
  ASSERT_NE(second.m, nullptr) << second.log;
  // six names plus the digest key
  EXPECT_TRUE(Has(second.log,
                  "DOMAIN DB MD5(07070707070707070707070707070707) matched, no need to update, "
                  "current domain count: 7"))
      << second.log;
  EXPECT_FALSE(Has(second.log, "domain count: 4294967295")) << second.log;
  EXPECT_TRUE(second.m->Match("www.example.com"));
  EXPECT_TRUE(second.m->Match("x.leading.org"));

  // The database is the one file in the work folder (no lock file beside it).
  std::vector<std::string> files;
  for (auto& e : std::filesystem::directory_iterator(work))
    files.push_back(e.path().filename().string());
  // The second matcher is still open at this point, so a lock file kept beside the database while
  // in use would be seen too.
  EXPECT_EQ(files, std::vector<std::string>{"domain.db"});
}

TEST(DomainDb, NewDigestDropsTheOldNames) {
  TempDir dir;
  const auto work = dir.File("work");
  auto a = Open(WriteDomainList(dir, "a.bin", DigestOf(0xa1), {"old.com", "kept.com"}), work);
  ASSERT_NE(a.m, nullptr) << a.log;
  EXPECT_TRUE(a.m->Match("www.old.com"));
  a.m.reset();

  auto b = Open(WriteDomainList(dir, "b.bin", DigestOf(0xb2), {"kept.com", "new.com"}), work);
  ASSERT_NE(b.m, nullptr) << b.log;
  // The recorded digest stands on the left and the one from the new list on the right.
  EXPECT_TRUE(
      Has(b.log,
          "DOMAIN DB MD5(a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1 != b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2) "
          "not match, delete bucket"))
      << b.log;
  EXPECT_FALSE(b.m->Match("www.old.com"));
  EXPECT_FALSE(b.m->Match("old.com"));
  EXPECT_TRUE(b.m->Match("kept.com"));
  EXPECT_TRUE(b.m->Match("a.new.com"));
}

TEST(DomainDb, DigestKeyMissingMeansImportAgain) {
  TempDir dir;
  const auto work = dir.File("work");
  // An empty list imports nothing, creates no bucket and records no digest...
  auto list = WriteDomainList(dir, "empty.bin", DigestOf(3), {});
  auto first = Open(list, work);
  ASSERT_NE(first.m, nullptr) << first.log;
  EXPECT_TRUE(Has(first.log, "domain count: 0")) << first.log;
  // The missing bucket is logged as an error but does not fail the opening: the matcher exists and
  // answers false.
  EXPECT_TRUE(Has(first.log, "level=error msg=\"failed to get bucket: ")) << first.log;
  {
    log::Capture cap;
    EXPECT_FALSE(first.m->Match("www.example.com"));
    EXPECT_TRUE(cap.Contains("failed to get bucket")) << cap.Text();
  }
  first.m.reset();
  // ...so the next start imports again.
  auto second = Open(list, work);
  ASSERT_NE(second.m, nullptr) << second.log;
  EXPECT_TRUE(Has(second.log, "domain count: 0")) << second.log;
  // The word would appear if a recorded digest had been found equal to the list's.
  EXPECT_FALSE(Has(second.log, "matched")) << second.log;
}

// With kImportBatch at 1000, 2500 names make two full batches and a last one of 500, so names from
// a partly filled batch are checked as well.
TEST(DomainDb, ImportSpansSeveralTransactions) {
  TempDir dir;
  const auto work = dir.File("work");
  std::vector<std::string> names;
  for (int i = 0; i < 2500; ++i) names.push_back("host" + std::to_string(i) + ".example.org");
  auto list = WriteDomainList(dir, "big.bin", DigestOf(9), names);
  auto first = Open(list, work);
  ASSERT_NE(first.m, nullptr) << first.log;
  // Parallel readers on one matcher.
  std::vector<std::thread> ts;
  std::atomic<int> hits{0};
  for (int t = 0; t < 4; ++t)
    ts.emplace_back([&, t] {
      // Each thread starts at its own number and steps by 4, so the four together ask for each
      // name exactly once, 625 apiece, and the hits must add up to 2500. The "a." in front makes
      // every hit come from a parent domain.
      for (int i = t; i < 2500; i += 4)
        if (first.m->Match("a.host" + std::to_string(i) + ".example.org")) ++hits;
    });
  // The joins come before the reset below, because the matcher must not be closed while a thread
  // is inside Match.
  for (auto& t : ts) t.join();
  EXPECT_EQ(hits.load(), 2500);
  // The numbers end at 2499, and the shared parent example.org is not listed itself.
  EXPECT_FALSE(first.m->Match("host2500.example.org"));
  first.m.reset();
  auto second = Open(list, work);
  ASSERT_NE(second.m, nullptr);
  // 2500 names plus the digest key.
  EXPECT_TRUE(Has(second.log, "current domain count: 2501")) << second.log;
}

TEST(DomainDb, SecondOpenerFailsAfterTheLockTimeout) {
  TempDir dir;
  const auto work = dir.File("work");
  auto list = WriteDomainList(dir, "l.bin", DigestOf(1), {"example.com"});
  auto holder = Open(list, work);
  ASSERT_NE(holder.m, nullptr) << holder.log;

  const auto start = std::chrono::steady_clock::now();
  // The holder is still open here, so this attempt keeps retrying the lock until kDbLockTimeout
  // has passed.
  auto second = Open(list, work);
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(second.m, nullptr);
  EXPECT_TRUE(Has(second.log, "level=error msg=\"failed to open domain file: timeout\""))
      << second.log;
  // It waited for the holder (lower bound only: the wait cannot be shorter).
  EXPECT_GE(waited, kDbLockTimeout);
  EXPECT_TRUE(holder.m->Match("www.example.com"));  // the holder is untouched

  // Close gives up the lock although the holder object lives on, which is what lets the third
  // opening succeed. Match on the closed holder answers false.
  ASSERT_TRUE(holder.m->Close());
  EXPECT_FALSE(holder.m->Match("www.example.com"));
  auto third = Open(list, work);
  ASSERT_NE(third.m, nullptr) << third.log;
  EXPECT_TRUE(third.m->Match("www.example.com"));
}

// Joins byte pieces, so a bad file can be written as digest, count and entries side by side.
std::vector<uint8_t> Bytes(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

struct BadListCase {
  const char* name;
  std::vector<uint8_t> file;  // digest 0xcc unless too short to hold one
  // A fragment that the log of the failed opening must contain.
  const char* line;
};

class DomainDbBadList : public ::testing::TestWithParam<BadListCase> {};

// A list that does not fit the format gives no matcher, and never leaves a
// digest behind: the next start with a good list of the same digest imports it.
TEST_P(DomainDbBadList, GivesNoMatcherAndRecordsNoDigest) {
  TempDir dir;
  const auto work = dir.File("work");
  // The work folder starts with a database under another digest (0xaa), so a bad list with a
  // complete digest does not match it and gets read beyond those 16 bytes.
  auto old = Open(WriteDomainList(dir, "old.bin", DigestOf(0xaa), {"old.com"}), work);
  ASSERT_NE(old.m, nullptr);
  old.m.reset();

  WriteFile(dir.File("bad.bin"), GetParam().file);
  auto bad = Open(dir.File("bad.bin"), work);
  EXPECT_EQ(bad.m, nullptr);
  EXPECT_TRUE(Has(bad.log, GetParam().line)) << bad.log;

  // Carries the same digest as the bad list. Had the failed attempt recorded it, this opening
  // would report a match, skip the import and never learn good.com.
  auto good = Open(WriteDomainList(dir, "good.bin", DigestOf(0xcc), {"good.com"}), work);
  ASSERT_NE(good.m, nullptr) << good.log;
  EXPECT_FALSE(Has(good.log, "matched, no need")) << good.log;
  EXPECT_TRUE(Has(good.log, "domain count: 1")) << good.log;
  EXPECT_TRUE(good.m->Match("www.good.com"));
}

// A complete digest with nothing after it, equal to the one the good list uses in the test above.
const std::vector<uint8_t> kCC(16, 0xcc);

// Entry numbers in the messages start at zero. "missing_entries" announces 3 names and holds one,
// so entry 1 is the first to fail. "cut_name" announces 9 bytes and has 3; "cut_length" has one
// byte left where a length needs two. In "huge_count" entry 0 is read normally and the shortage
// shows at entry 1, so the count alone does not cause the refusal.
INSTANTIATE_TEST_SUITE_P(
    Cases, DomainDbBadList,
    ::testing::Values(
        BadListCase{"empty_file", {}, "level=error msg=\"failed to read md5: EOF\""},
        BadListCase{"short_digest", {0xcc, 0xcc, 0xcc}, "failed to read md5: unexpected EOF"},
        BadListCase{"no_count", kCC, "failed to read domain count: EOF"},
        BadListCase{"short_count", Bytes({kCC, {2, 0}}), "failed to read domain count: unexpected EOF"},
        BadListCase{"missing_entries", Bytes({kCC, {3, 0, 0, 0, 5, 0, 'a', '.', 'c', 'o', 'm'}}),
                    "failed to read domain: entry 1 of 3 ends past the end of the file"},
        BadListCase{"cut_name", Bytes({kCC, {1, 0, 0, 0, 9, 0, 'a', '.', 'c'}}),
                    "failed to read domain: entry 0 of 1 ends past the end of the file"},
        BadListCase{"cut_length", Bytes({kCC, {2, 0, 0, 0, 1, 0, 'a', 7}}),
                    "failed to read domain: entry 1 of 2 ends past the end of the file"},
        BadListCase{"huge_count", Bytes({kCC, {0xff, 0xff, 0xff, 0xff, 1, 0, 'a'}}),
                    "failed to read domain: entry 1 of 4294967295 ends past the end of the file"},
        BadListCase{"empty_name", Bytes({kCC, {2, 0, 0, 0, 1, 0, 'a', 0, 0}}),
                    "failed to read domain: entry 1 has an empty name"},
        BadListCase{"oversize_name",
                    [] {
                      // The length bytes 0x58 0x02 are little-endian for 0x258. All 600 bytes are
                      // then supplied, so the key limit of 511 is what fails and not a missing
                      // end.
                      auto b = Bytes({kCC, {1, 0, 0, 0, 0x58, 0x02}});  // 600 bytes
                      b.resize(b.size() + 600, 'x');
                      return b;
                    }(),
                    "failed to read domain: entry 0 is 600 bytes long, above the limit of 511"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DomainDb, OpenFailures) {
  TempDir dir;
  WriteFile(dir.File("plain-file"), std::vector<uint8_t>{1});
  auto list = WriteDomainList(dir, "l.bin", DigestOf(1), {"example.com"});

  // The parent of this work folder is a regular file, so the folder cannot be created.
  auto notDir = Open(list, dir.File("plain-file") + "/work");
  EXPECT_EQ(notDir.m, nullptr);
  EXPECT_TRUE(Has(notDir.log, "level=error msg=\"failed to create work dir: ")) << notDir.log;

  auto noList = Open(dir.File("absent.bin"), dir.File("work"));
  EXPECT_EQ(noList.m, nullptr);
  EXPECT_TRUE(Has(noList.log, "failed to open domain file: open " + dir.File("absent.bin")))
      << noList.log;

  // Not a database file: refused, and left as it is.
  std::filesystem::create_directories(dir.File("junk"));
  // Two 4096-byte blocks of one repeated value, which is no valid LMDB header, hence MDB_INVALID.
  std::vector<uint8_t> junk(8192, 0x5a);
  WriteFile(dir.File("junk") + "/domain.db", junk);
  auto bad = Open(list, dir.File("junk"));
  EXPECT_EQ(bad.m, nullptr);
  EXPECT_TRUE(Has(bad.log, "failed to open domain file: MDB_INVALID")) << bad.log;

  // A nested work folder is created.
  auto nested = Open(list, dir.File("a/b/c"));
  ASSERT_NE(nested.m, nullptr) << nested.log;
  EXPECT_TRUE(std::filesystem::exists(dir.File("a/b/c/domain.db")));
  // Looks at a folder created on the way to the last one. The mask with perms::all keeps the nine
  // read, write and execute bits, so special bits such as set-group-ID do not disturb the
  // comparison.
  auto perms = std::filesystem::status(dir.File("a/b")).permissions();
  EXPECT_EQ(perms & std::filesystem::perms::all, std::filesystem::perms(0755));
}

}  // namespace
}  // namespace zv::policyroute
