/*
 * Runs FlagSet over tables of argument lists, first the accepted spellings and then the refusals,
 * help and the usage text. Each row gets a new set and new variables, because Parse does not put
 * defaults back.
 */
#include <gtest/gtest.h>

#include "main/flags.h"

using namespace zv::cli;

TEST(FlagSet, ParsesTheWaysAnOptionCanBeWritten) {
  // In the fourth row "stop" ends the options, so "-n 9" lands in rest and n keeps its default of
  // 1500. In the last row the lone "-" does the same.
  struct Case {
    std::vector<std::string> args;
    std::string s;
    int n;
    bool b;
    std::vector<std::string> rest;
  } cases[] = {
      {{}, "", 1500, false, {}},
      {{"-s", "x", "-n", "5", "-b"}, "x", 5, true, {}},
      {{"--s=y", "--n=-3", "--b=false"}, "y", -3, false, {}},
      {{"-s=", "-b", "stop", "-n", "9"}, "", 1500, true, {"stop", "-n", "9"}},
      {{"-b", "--", "-n", "9"}, "", 1500, true, {"-n", "9"}},
      {{"-n", "7", "-"}, "", 7, false, {"-"}},
  };
  for (auto& c : cases) {
    FlagSet fs("t");
    std::string s;
    // Left unset on purpose: registering the option has to store the default.
    int n;
    bool b;
    fs.String(&s, "s", "", "text");
    fs.Int(&n, "n", 1500, "number");
    fs.Bool(&b, "b", false, "flag");
    std::string msg;
    ASSERT_EQ(fs.Parse(c.args, &msg), FlagSet::Outcome::kOk) << msg;
    EXPECT_EQ(s, c.s);
    EXPECT_EQ(n, c.n);
    EXPECT_EQ(b, c.b);
    EXPECT_EQ(fs.Rest(), c.rest);
  }
}

TEST(FlagSet, ErrorsHelpAndUsage) {
  struct Case {
    std::vector<std::string> args;
    FlagSet::Outcome want;
    std::string msg;
  } cases[] = {
      {{"-nope"}, FlagSet::Outcome::kError, "flag provided but not defined: -nope"},
      {{"-n"}, FlagSet::Outcome::kError, "flag needs an argument: -n"},
      {{"-n", "x"}, FlagSet::Outcome::kError, "invalid value \"x\" for flag -n: parse error"},
      {{"-b=maybe"}, FlagSet::Outcome::kError, "invalid boolean value \"maybe\" for -b: parse error"},
      {{"---n"}, FlagSet::Outcome::kError, "bad flag syntax: ---n"},
      {{"-h"}, FlagSet::Outcome::kHelp, ""},
      {{"--help"}, FlagSet::Outcome::kHelp, ""},
  };
  // Usage is read after the failed parse and must still show the registered defaults, not values
  // taken from the arguments. A false boolean shows no default, so its help text is followed
  // directly by the newline.
  for (auto& c : cases) {
    FlagSet fs("t");
    std::string s;
    int n;
    bool b;
    fs.String(&s, "dns", "8.8.8.8", "DNS server");
    fs.Int(&n, "n", 10, "Count");
    fs.Bool(&b, "b", false, "flag");
    std::string msg;
    EXPECT_EQ(fs.Parse(c.args, &msg), c.want);
    EXPECT_EQ(msg, c.msg);
    auto u = fs.Usage();
    EXPECT_NE(u.find("-dns string\n    \tDNS server (default \"8.8.8.8\")"), std::string::npos) << u;
    EXPECT_NE(u.find("-n int\n    \tCount (default 10)"), std::string::npos) << u;
    EXPECT_NE(u.find("-b\n    \tflag\n"), std::string::npos) << u;
  }
}
