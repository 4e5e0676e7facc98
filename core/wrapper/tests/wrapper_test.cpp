/*
 * Checks how command-line values become a server configuration, how commands run without a shell,
 * and how IPv6 is switched on for a link. A log capture stands in the first two tests, since what
 * is logged, and what is kept out of the log, is part of the behaviour. The IPv6 test works on a
 * temporary folder passed as confRoot, so the real kernel settings are not touched.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "log/log.h"
#include "wrapper/wrapper.h"

using namespace zv;
using namespace zv::wrapper;

TEST(NewCfgFromConfig, MapsTheCommandLine) {
  log::Capture cap;
  WrapperArgs a;
  a.Token = "very-secret-token";
  a.Servers = "a:1,,b:2";
  a.MTU = 1400;
  a.Socks5Proxy = "127.0.0.1:1080";
  a.WorkDir = "/w";
  a.GatewayInterface = "eth9";
  auto c = NewCfgFromConfig(a);
  // The empty entry between the commas is kept.
  EXPECT_EQ(c.Servers, (std::vector<std::string>{"a:1", "", "b:2"}));
  EXPECT_EQ(c.Token, "very-secret-token");
  EXPECT_EQ(c.MTU, 1400u);
  EXPECT_EQ(c.Fd, -1);  // no tun: no adapter
  EXPECT_TRUE(c.DNSCacheDisable);
  EXPECT_EQ(c.Socks5Proxy, "127.0.0.1:1080");
  EXPECT_EQ(c.WorkDir, "/w");
  EXPECT_EQ(c.GatewayInterface, "eth9");
  auto text = cap.Text();
  // HttpProxy was never set, so its value is blank and the next name follows at once.
  EXPECT_NE(text.find("new cfg from config: {HttpProxy: Socks5Proxy:127.0.0.1:1080"), std::string::npos) << text;
  EXPECT_EQ(text.find("very-secret-token"), std::string::npos);

  a.EnableTUN = true;
  a.TUNFd = 7;
  a.DNSCache = true;
  a.Servers = "";
  auto t = NewCfgFromConfig(a);
  EXPECT_EQ(t.Fd, 7);  // Linux adopts the given descriptor
  EXPECT_FALSE(t.DNSCacheDisable);
  // An empty text has no comma, so the loop pushes one empty entry and stops.
  EXPECT_EQ(t.Servers, (std::vector<std::string>{""}));
}

TEST(DoSystem, RunsWithoutAShellAndLogsOutput) {
  log::Capture cap;
  // doSystem logs the command and its output at debug level.
  log::SetLevel(log::Level::kDebug);
  EXPECT_TRUE(doSystem("echo 'one two' three"));
  EXPECT_TRUE(cap.Contains("run cmd: echo 'one two' three"));
  // The captured text shows the line feed escaped, as a backslash and an "n".
  EXPECT_TRUE(cap.Contains("result: one two three\\n"));
  // No shell: the semicolon is an argument, not a command separator.
  EXPECT_TRUE(doSystem("echo a; touch /tmp/zv-should-not-exist"));
  EXPECT_EQ(access("/tmp/zv-should-not-exist", F_OK), -1);
  // The comment leaves no words after splitting, which is an error before anything is started.
  EXPECT_EQ(doSystem("   # only a comment").error().msg, "empty command");
  EXPECT_FALSE(doSystem("echo 'unterminated"));
  EXPECT_FALSE(doSystem("false"));
  log::SetLevel(log::Level::kInfo);
}

TEST(EnableIPv6, WritesTheLinkSettingAndRefusesNamesThatLeaveTheFolder) {
  // A stand-in for /proc/sys/net/ipv6/conf: one link with IPv6 off, and a
  // file outside the link folders that a crafted name would reach.
  char tmpl[] = "/tmp/zv-ipv6conf.XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::filesystem::path root = std::filesystem::path(tmpl) / "conf";
  std::filesystem::create_directories(root / "wintun");
  { std::ofstream(root / "wintun" / "disable_ipv6") << "1\n"; }
  { std::ofstream(std::filesystem::path(tmpl) / "disable_ipv6") << "1\n"; }
  auto read = [](const std::filesystem::path& p) {
    std::ifstream in(p);
    std::string s;
    std::getline(in, s);
    return s;
  };
  ASSERT_TRUE(EnableIPv6("wintun", root.string()));
  EXPECT_EQ(read(root / "wintun" / "disable_ipv6"), "0");
  // ".." would resolve to the disable_ipv6 file beside conf, which is why that file must still
  // read "1" below.
  for (const std::string& bad : {std::string(".."), std::string("."), std::string(""), std::string("../x"),
                                 std::string("a/b")}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(EnableIPv6(bad, root.string()));
  }
  EXPECT_EQ(read(std::filesystem::path(tmpl) / "disable_ipv6"), "1");
  // Opening for writing creates a missing file but not a missing folder, so the call fails.
  EXPECT_FALSE(EnableIPv6("nosuchlink", root.string()));  // a link that is not there is an error, not a new file
  EXPECT_FALSE(std::filesystem::exists(root / "nosuchlink"));
  std::filesystem::remove_all(tmpl);
}
