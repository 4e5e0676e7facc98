/*
 * Tests the address-range side: the file format, the membership answers and the router built from
 * a range file. Two parameterised suites carry most cases: one sends entries through the encoder,
 * the parser and a set before probing addresses, the other gives broken bytes to the parser and
 * looks for a fragment of the error text. The router tests write files into a temporary folder and
 * read the captured log, because a failed NewRouter returns just null and leaves the reason there.
 */
#include <gtest/gtest.h>

#include "log/log.h"
#include "policyroute/cidr_file.h"
#include "policyroute/cidr_set.h"
#include "policyroute/route.h"
#include "route_files.h"

namespace zv::policyroute {
namespace {

using testing::TempDir;
using testing::WriteCidrList;
using testing::WriteFile;

// make_address throws on malformed text, so a mistyped probe fails its test instead of quietly
// testing another address.
asio::ip::address Ip(const char* s) { return asio::ip::make_address(s); }

// The name becomes part of the test's name, so it must be unique in the suite and use only
// letters, digits and underscores. Each probe pairs an address with the expected answer.
struct ContainCase {
  const char* name;
  std::vector<CidrEntry> entries;
  std::vector<std::pair<const char*, bool>> probes;
};

class CidrContains : public ::testing::TestWithParam<ContainCase> {};

TEST_P(CidrContains, AnswersEachProbe) {
  const auto& c = GetParam();
  // Through the real file format: encode, parse, insert.
  auto parsed = ParseCidrFile(EncodeCidrFile(c.entries));
  ASSERT_TRUE(parsed) << parsed.error().msg;
  ASSERT_EQ(*parsed, c.entries);
  CidrSet set;
  for (auto& e : *parsed) ASSERT_TRUE(set.InsertV4(e.network, e.prefix));
  for (auto [ip, want] : c.probes) EXPECT_EQ(set.Contains(Ip(ip)), want) << ip;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CidrContains,
    ::testing::Values(
        ContainCase{
            "count_zero", {}, {{"1.0.1.1", false}, {"0.0.0.0", false}, {"255.255.255.255", false}}},
        ContainCase{"slash24",
                    {{{1, 0, 1, 0}, 24}},
                    {{"1.0.1.200", true},
                     {"1.0.1.0", true},
                     {"1.0.1.255", true},
                     {"1.0.2.1", false},
                     {"1.0.0.255", false},
                     {"::ffff:1.0.1.200", true},
                     {"::ffff:1.0.2.1", false}}},
        ContainCase{"slash0",
                    {{{9, 9, 9, 9}, 0}},
                    {{"0.0.0.0", true},
                     {"8.8.8.8", true},
                     {"255.255.255.255", true},
                     {"::ffff:10.1.2.3", true},
                     {"2001:db8::1", false},
                     {"::1", false}}},
        ContainCase{
            "slash32",
            {{{114, 114, 114, 114}, 32}},
            {{"114.114.114.114", true}, {"114.114.114.115", false}, {"114.114.114.113", false}}},
        ContainCase{"host_bits_ignored",
                    {{{1, 0, 1, 77}, 24}},
                    {{"1.0.1.1", true}, {"1.0.1.77", true}, {"1.0.2.77", false}}},
        ContainCase{
            "nested_and_disjoint",
            {{{10, 0, 0, 0}, 8}, {{10, 1, 0, 0}, 16}, {{223, 5, 5, 0}, 24}, {{36, 0, 0, 0}, 10}},
            {{"10.200.1.1", true},
             {"10.1.9.9", true},
             {"223.5.5.5", true},
             {"223.5.6.5", false},
             {"36.63.255.255", true},
             {"36.64.0.0", false},
             {"11.0.0.0", false}}},
        ContainCase{
            "ipv6_never",
            {{{0, 0, 0, 0}, 0}, {{32, 1, 13, 184}, 32}},
            {{"2001:db8::1", false}, {"::", false}, {"fe80::1", false}, {"32.1.13.184", true}}}),
    [](const auto& info) { return std::string(info.param.name); });

// The error is a fragment that the parser's message must contain, not the whole message.
struct BadFileCase {
  const char* name;
  std::vector<uint8_t> bytes;
  const char* error;
};

class CidrBadFile : public ::testing::TestWithParam<BadFileCase> {};

TEST_P(CidrBadFile, IsRefusedWithAClearError) {
  auto r = ParseCidrFile(GetParam().bytes);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().msg.find(GetParam().error), std::string::npos) << r.error().msg;
}

// An entry takes five bytes, so "partial_entry" with four of them holds 0 whole entries. In
// "huge_count" the size needed, 4294967295 times 5, does not fit in 32 bits, so the check must not
// wrap. Entries are numbered from zero: "prefix_33" has a good entry 0 and fails at entry 1.
INSTANTIATE_TEST_SUITE_P(
    Cases, CidrBadFile,
    ::testing::Values(
        BadFileCase{"empty", {}, "shorter than its 4-byte entry count"},
        BadFileCase{"three_bytes", {1, 0, 0}, "shorter than its 4-byte entry count"},
        BadFileCase{
            "missing_entry", {2, 0, 0, 0, 1, 0, 1, 0, 24}, "counts 2 entries but holds only 1"},
        BadFileCase{"partial_entry", {1, 0, 0, 0, 1, 0, 1, 0}, "counts 1 entries but holds only 0"},
        BadFileCase{
            "huge_count", {0xff, 0xff, 0xff, 0xff, 1, 0, 1, 0, 24}, "counts 4294967295 entries"},
        BadFileCase{"prefix_33",
                    {2, 0, 0, 0, 1, 0, 1, 0, 24, 2, 0, 0, 0, 33},
                    "entry 1 (2.0.0.0) has prefix length 33"}),
    [](const auto& info) { return std::string(info.param.name); });

// The five bytes left over have the size of one more entry, and its prefix length would be 99, so
// a parser that went on reading would refuse the file.
TEST(CidrFile, BytesAfterTheCountedEntriesAreNotRead) {
  std::vector<uint8_t> b = {1, 0, 0, 0, 1, 0, 1, 0, 24, 0xde, 0xad, 0xbe, 0xef, 99};
  auto r = ParseCidrFile(b);
  ASSERT_TRUE(r) << r.error().msg;
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0], (CidrEntry{{1, 0, 1, 0}, 24}));
}

TEST(CidrFile, EncodingIsLittleEndianCountThenFiveByteEntries) {
  std::vector<CidrEntry> e = {{{1, 2, 3, 4}, 30}, {{5, 6, 7, 8}, 8}};
  EXPECT_EQ(EncodeCidrFile(e), (std::vector<uint8_t>{2, 0, 0, 0, 1, 2, 3, 4, 30, 5, 6, 7, 8, 8}));
}

TEST(Router, MissingOrMalformedRangeFileGivesNoRouter) {
  TempDir dir;
  WriteFile(dir.File("short.bin"), std::vector<uint8_t>{1, 0});
  WriteFile(dir.File("truncated.bin"), std::vector<uint8_t>{3, 0, 0, 0, 1, 0, 1, 0, 24});
  WriteFile(dir.File("prefix.bin"), std::vector<uint8_t>{1, 0, 0, 0, 1, 0, 1, 0, 40});
  // A well-formed domain list, so that the range file is the one thing wrong in each case.
  auto list = testing::WriteDomainList(dir, "domains.bin", testing::DigestOf(1), {"example.com"});
  struct Case {
    std::string file;
    std::string line;
  } cases[] = {
      {dir.File("absent.bin"),
       "failed to read cn cidr file: open " + dir.File("absent.bin") + ": No such file"},
      {dir.File("short.bin"), "failed to read cn cidr file: file of 2 bytes is shorter"},
      {dir.File("truncated.bin"),
       "failed to read cn cidr file: file counts 3 entries but holds only 1"},
      {dir.File("prefix.bin"),
       "failed to read cn cidr file: entry 0 (1.0.1.0) has prefix length 40"},
  };
  for (auto& c : cases) {
    // Created anew for each case, so a line logged for one file cannot satisfy the check for the
    // next.
    log::Capture cap;
    EXPECT_EQ(NewRouter(c.file, list, dir.File("work")), nullptr) << c.file;
    EXPECT_TRUE(cap.Contains(c.line)) << cap.Text();
    EXPECT_TRUE(cap.Contains("level=error")) << cap.Text();
    // No router means no background import either.
    EXPECT_FALSE(cap.Contains("load domain matcher")) << cap.Text();
  }
}

TEST(Router, ContainsAnswersFromTheRangeFile) {
  TempDir dir;
  auto cidr = WriteCidrList(dir, "cn.bin", {{{1, 0, 1, 0}, 24}, {{223, 5, 5, 0}, 24}});
  // Declared before the router, so it is destroyed after it: the router's destructor joins the
  // loader thread while the capture still exists.
  log::Capture cap;
  // The domain list does not exist, which must not matter to address queries. The range file is
  // loaded before NewRouter returns, so the checks below need no wait for the background loader.
  auto r = NewRouter(cidr, dir.File("no-list.bin"), dir.File("work"));
  ASSERT_NE(r, nullptr);
  EXPECT_TRUE(cap.Contains("iprange_len: 2")) << cap.Text();
  EXPECT_TRUE(r->Contains(Ip("1.0.1.200")));
  EXPECT_TRUE(r->Contains(Ip("223.5.5.5")));
  EXPECT_FALSE(r->Contains(Ip("1.0.2.1")));
  EXPECT_FALSE(r->Contains(Ip("114.114.114.114")));
  EXPECT_FALSE(r->Contains(Ip("2001:db8::1")));
}

}  // namespace
}  // namespace zv::policyroute
