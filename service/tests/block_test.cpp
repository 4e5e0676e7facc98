// The block switch's nftables table, applied by the real nft in a network
// namespace of the test's own (scripts/netns-run). Two TUN devices stand for
// the physical uplink and the tunnel's adapter; the test holds their
// descriptors and reads what really leaves through each, so every rule is
// judged by packets, not by the script's text.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <linux/if_tun.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "service/block.h"
#include "service/state_files.h"
#include "util/shellwords.h"

using namespace zv::service;
namespace fs = std::filesystem;

namespace {

std::string Shell(const std::vector<std::string>& argv) {
  std::string out;
  auto r = zv::RunProcess(argv, &out);
  EXPECT_TRUE(r) << argv[0] << " " << (argv.size() > 1 ? argv[1] : "") << ": " << out;
  return out;
}

// A TUN device whose packets the test reads.
struct Tun {
  int fd = -1;
  std::string name;
  explicit Tun(const std::string& n, const std::string& addr) : name(n) {
    fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return;
    ifreq ifr{};
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    std::strncpy(ifr.ifr_name, n.c_str(), IFNAMSIZ - 1);
    if (::ioctl(fd, TUNSETIFF, &ifr) != 0) {
      ::close(fd);
      fd = -1;
      return;
    }
    Shell({"ip", "addr", "add", addr, "dev", n});
    Shell({"ip", "link", "set", n, "up"});
  }
  ~Tun() {
    if (fd >= 0) ::close(fd);
  }
  // Destination "address:port" of each UDP packet read within the wait, up to
  // and including the first to `until` (when given).
  std::vector<std::string> Drain(std::chrono::milliseconds wait, const std::string& until = "") {
    std::vector<std::string> seen;
    auto end = std::chrono::steady_clock::now() + wait;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, int(left.count())) <= 0) break;
      unsigned char b[2048];
      ssize_t n = ::read(fd, b, sizeof b);
      if (n < 28 || (b[0] >> 4) != 4 || b[9] != IPPROTO_UDP) continue;
      std::size_t ihl = std::size_t(b[0] & 0xf) * 4;
      if (std::size_t(n) < ihl + 8) continue;
      char ip[INET_ADDRSTRLEN];
      ::inet_ntop(AF_INET, b + 16, ip, sizeof ip);
      seen.push_back(std::string(ip) + ":" + std::to_string(b[ihl + 2] << 8 | b[ihl + 3]));
      if (!until.empty() && seen.back() == until) break;
    }
    return seen;
  }
};

struct Send {
  std::string ip;
  int port;
  int sport = 0;       // 0: any
  bool marked = false; // the core's own socket mark
};

// Sends one datagram; true when the kernel let it out of the socket.
bool SendOne(const Send& s) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  if (s.marked) {
    uint32_t m = zv::sockops::kDirectMark;
    ::setsockopt(fd, SOL_SOCKET, SO_MARK, &m, sizeof m);
  }
  if (s.sport) {
    int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in me{};
    me.sin_family = AF_INET;
    me.sin_port = htons(uint16_t(s.sport));
    ::bind(fd, reinterpret_cast<sockaddr*>(&me), sizeof me);
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(uint16_t(s.port));
  ::inet_pton(AF_INET, s.ip.c_str(), &to.sin_addr);
  bool ok = ::sendto(fd, "x", 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) == 1;
  ::close(fd);
  return ok;
}

bool TableThere() {
  std::string out;
  (void)zv::RunProcess({NftTool(), "list", "tables"}, &out);
  return out.find("zorvik_block") != std::string::npos;
}

struct TempDir {
  fs::path p;
  TempDir() {
    std::string t = (fs::temp_directory_path() / "zv-block-XXXXXX").string();
    if (!::mkdtemp(t.data())) std::abort();
    p = t;
  }
  ~TempDir() { fs::remove_all(p); }
};

constexpr const char* kServer = "203.0.113.9";
constexpr const char* kDoNotRoute = "203.0.113.50";

}  // namespace

// Which packets leave, by where they go, with the switch on (LAN allowed or
// not) and off. The uplink device carries everything the routes send it; the
// adapter ("wintun") carries one range, as the tunnel's routes would.
TEST(BlockSwitch, LetsOutOnlyTheTunnelAndWhatItMust) {
  Tun uplink("zvup0", "192.168.50.2/24");
  Tun adapter(kAdapterName, "192.168.133.2/24");
  ASSERT_GE(uplink.fd, 0) << "no TUN device (needs root in a namespace)";
  ASSERT_GE(adapter.fd, 0);
  Shell({"ip", "route", "add", "default", "dev", "zvup0"});
  Shell({"ip", "route", "add", "100.64.0.0/10", "dev", kAdapterName});

  struct Case {
    const char* what;
    Send send;
    bool via_adapter;
    bool off, on_lan, on_no_lan;  // leaves with the switch off / on with LAN / on without LAN
  } cases[] = {
      {"anything else", {"198.51.100.20", 9000}, false, true, false, false},
      {"through the tunnel", {"100.64.1.1", 9000}, true, true, true, true},
      {"a remote server", {kServer, 7443}, false, true, true, true},
      {"a do-not-route address", {kDoNotRoute, 443}, false, true, true, true},
      {"the core's own direct socket", {"198.51.100.21", 443, 0, true}, false, true, true, true},
      {"a DHCP renewal", {"198.51.100.22", 67, 68}, false, true, true, true},
      {"a LAN host", {"192.168.50.7", 8080}, false, true, true, false},
      {"another private range", {"10.1.2.3", 8080}, false, true, true, false},
      {"link-local", {"169.254.9.9", 8080}, false, true, true, false},
      {"multicast", {"239.1.2.3", 5353}, false, true, true, false},
      {"a name asked of the LAN's router", {"192.168.50.1", 53}, false, true, false, false},
      {"a name asked of a public resolver", {"198.51.100.53", 53}, false, true, false, false},
  };
  Shell({"ip", "route", "add", "239.0.0.0/8", "dev", "zvup0"});

  TempDir state;
  BlockSwitch sw((state.p / "block").string());
  struct Mode {
    const char* name;
    std::optional<bool> allow_lan;  // nullopt: switch off
  } modes[] = {{"off", std::nullopt}, {"on, LAN allowed", true}, {"on, LAN blocked", false}, {"off again", std::nullopt}};
  for (const auto& m : modes) {
    if (m.allow_lan) {
      auto a = sw.Apply({{kServer, kDoNotRoute}, *m.allow_lan});
      ASSERT_TRUE(a) << a.error().msg;
      EXPECT_TRUE(TableThere());
    } else {
      sw.Remove();
      EXPECT_FALSE(TableThere());
    }
    for (const auto& c : cases) {
      const bool want = !m.allow_lan ? c.off : (*m.allow_lan ? c.on_lan : c.on_no_lan);
      uplink.Drain(std::chrono::milliseconds(0));
      adapter.Drain(std::chrono::milliseconds(0));
      const bool sent = SendOne(c.send);
      const std::string dst = c.send.ip + ":" + std::to_string(c.send.port);
      // A packet let out is on its device at once. For one that must not be,
      // a marker that always leaves follows it on the same device: the packet
      // would have come first, so reading up to the marker settles it.
      Tun& dev = c.via_adapter ? adapter : uplink;
      const Send marker = c.via_adapter ? Send{"100.64.9.9", 1} : Send{"198.51.100.99", 1, 0, true};
      const std::string marker_dst = marker.ip + ":1";
      if (!want) ASSERT_TRUE(SendOne(marker));
      auto seen = dev.Drain(std::chrono::milliseconds(3000), want ? dst : marker_dst);
      if (!want)
        ASSERT_NE(std::find(seen.begin(), seen.end(), marker_dst), seen.end()) << m.name << ": marker lost";
      const bool left = std::find(seen.begin(), seen.end(), dst) != seen.end();
      EXPECT_EQ(left, want) << m.name << ": " << c.what << " (" << dst << ")";
      // A blocked packet is refused to the sender at once rather than lost.
      if (!want) EXPECT_FALSE(sent) << m.name << ": " << c.what << " was not refused";
    }
  }
}

// The record decides what a later start does: the user's switch stays on
// across a service that died (or stopped) until they disconnect; a table
// without a record is a leftover and goes.
TEST(BlockSwitch, KeptAcrossARestartOnlyWhenRecorded) {
  TempDir state;
  const std::string record = (state.p / "block").string();
  {
    BlockSwitch first(record);
    ASSERT_TRUE(first.Apply({{kServer}, false}));
    EXPECT_TRUE(first.On());
    // The service ends without a stop: nothing is removed.
  }
  ASSERT_TRUE(TableThere());
  {
    BlockSwitch next(record);
    next.TidyAtStart();
    EXPECT_TRUE(next.On());
    EXPECT_TRUE(TableThere()) << "a restart took away the user's block";
    next.Remove();  // the user disconnects
    EXPECT_FALSE(next.On());
    EXPECT_FALSE(TableThere());
    EXPECT_FALSE(fs::exists(record));
  }
  // A table left without a record (the switch was turned off, or the record lost).
  ASSERT_TRUE(RunNftScript(BlockScript({{}, true})));
  ASSERT_TRUE(TableThere());
  BlockSwitch later(record);
  later.TidyAtStart();
  EXPECT_FALSE(later.On());
  EXPECT_FALSE(TableThere());
  // Removing what is not there is no error, and uninstall's removal works alone.
  later.Remove();
  ASSERT_TRUE(RunNftScript(BlockScript({{kServer}, false})));
  RemoveBlockTable();
  EXPECT_FALSE(TableThere());
}

// Only checked addresses reach the script, whatever the caller hands over.
TEST(BlockSwitch, ScriptTakesOnlyAddresses) {
  const std::string s = BlockScript({{"1.2.3.4", "1.2.3.4 } ; flush ruleset", "x\n", "5.6.7.8"}, false});
  EXPECT_NE(s.find("elements = { 1.2.3.4, 5.6.7.8 }"), std::string::npos) << s;
  EXPECT_EQ(s.find("flush"), std::string::npos);
  EXPECT_TRUE(RunNftScript(s));
  EXPECT_TRUE(TableThere());
  RemoveBlockTable();
}
