/*
 * Runs literal reply bodies and quoted strings through the DNS answer parser and the TXT unquoting
 * helper, with no network involved.
 */
#include "pure/doh_answer.h"

#include <gtest/gtest.h>

using zv::pure::parseDohAnswer;
using zv::pure::stripTxtQuotes;

TEST(DohAnswer, CollectsOnlyTheRequestedType) {
  auto r = parseDohAnswer(
      R"({"Status":0,"Answer":[{"name":"a.test.","type":5,"TTL":60,"data":"b.test."},
                               {"name":"b.test.","type":1,"TTL":60,"data":"198.51.100.4"}]})",
      1);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->records, std::vector<std::string>{"198.51.100.4"});
  // The type 5 entry is filtered out of `records` but stays in `answers`, so the sizes differ: one
  // record, two answers.
  EXPECT_EQ(r->answers.size(), 2u);
}

TEST(DohAnswer, NonzeroStatusAndEmptyAnswers) {
  auto r = parseDohAnswer(R"({"Status":3})", 1);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 3);
  EXPECT_TRUE(r->records.empty());
  // The only answer has type 16 while type 1 was asked for, which is a valid reply without
  // records, not an error.
  r = parseDohAnswer(R"({"Status":0,"Answer":[{"type":16,"data":"\"x\""}]})", 1);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->records.empty());
}

TEST(DohAnswer, MalformedRepliesAreErrors) {
  for (const char* body :
       {"", "[]", "{", R"({"Status":"0"})", R"({"Status":0,"Answer":{}})",
        R"({"Status":0,"Answer":[5]})", R"({"Status":0,"Answer":[{"type":1,"data":7}]})"}) {
    EXPECT_FALSE(parseDohAnswer(body, 1)) << body;
  }
}

TEST(TxtQuotes, OnePairRemoved) {
  EXPECT_EQ(stripTxtQuotes("\"https://a.test\""), "https://a.test");
  EXPECT_EQ(stripTxtQuotes("https://a.test"), "https://a.test");
  // One quote goes from each end, so the inner pair survives; the lone quote below leaves an empty
  // string.
  EXPECT_EQ(stripTxtQuotes("\"\"x\"\""), "\"x\"");
  EXPECT_EQ(stripTxtQuotes("\""), "");
}
