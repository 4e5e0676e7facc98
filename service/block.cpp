#include "service/block.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "log/log.h"
#include "service/request.h"
#include "service/state_files.h"
#include "util/shellwords.h"

namespace zv::service {

namespace {

// The local network as the LAN choice opens it: private ranges, link-local,
// multicast and broadcast.
constexpr const char* kLan4 = "{ 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16, 169.254.0.0/16, 224.0.0.0/4, "
                              "255.255.255.255 }";
constexpr const char* kLan6 = "{ fc00::/7, fe80::/10, ff00::/8 }";

std::string Mark() {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08x", sockops::kDirectMark);
  return buf;
}

}  // namespace

std::string BlockScript(const BlockRules& r) {
  // Checked again here: this text becomes the firewall, so even a caller that
  // skipped the request's parser cannot put a word of its own into it.
  std::vector<std::string> allowed;
  for (const auto& a : r.allowed)
    if (IsIPv4(a)) allowed.push_back(a);
  const std::string dev = std::string("\"") + kAdapterName + "\"";
  std::string s;
  // "add" then "delete" then the whole table: one transaction that replaces
  // what was there, or makes it the first time.
  s += std::string("add table ") + kBlockTable + "\n";
  s += std::string("delete table ") + kBlockTable + "\n";
  s += std::string("table ") + kBlockTable + " {\n";
  s += "  set allowed4 {\n    type ipv4_addr\n";
  if (!allowed.empty()) {
    s += "    elements = { ";
    for (std::size_t i = 0; i < allowed.size(); ++i) s += (i ? ", " : "") + allowed[i];
    s += " }\n";
  }
  s += "  }\n";

  s += "  chain zv_out {\n    type filter hook output priority filter; policy drop;\n";
  s += "    oifname \"lo\" accept\n";
  s += "    oifname " + dev + " accept\n";
  s += "    meta mark " + Mark() + " accept\n";
  s += "    ip daddr @allowed4 accept\n";
  s += "    udp sport 68 udp dport 67 accept\n";
  s += "    udp sport 546 udp dport 547 accept\n";
  // The link's own housekeeping: without it IPv6 neighbours stop answering.
  s += "    icmpv6 type { nd-router-solicit, nd-neighbor-solicit, nd-neighbor-advert, mld-listener-report, "
       "mld2-listener-report } accept\n";
  if (r.allow_lan) {
    // Names are never asked outside the tunnel, not even of the LAN's router.
    s += "    meta l4proto { tcp, udp } th dport 53 reject with icmpx type admin-prohibited\n";
    s += std::string("    ip daddr ") + kLan4 + " accept\n";
    s += std::string("    ip6 daddr ") + kLan6 + " accept\n";
  }
  // Refused at once, so programs fail instead of waiting out their time-outs.
  s += "    reject with icmpx type admin-prohibited\n";
  s += "  }\n";

  s += "  chain zv_in {\n    type filter hook input priority filter; policy drop;\n";
  s += "    iifname \"lo\" accept\n";
  s += "    iifname " + dev + " accept\n";
  s += "    ct state established,related accept\n";
  s += "    udp sport 67 udp dport 68 accept\n";
  s += "    udp sport 547 udp dport 546 accept\n";
  s += "    icmpv6 type { nd-router-advert, nd-neighbor-solicit, nd-neighbor-advert, mld-listener-query } accept\n";
  if (r.allow_lan) {
    s += std::string("    ip saddr ") + kLan4 + " accept\n";
    s += std::string("    ip6 saddr ") + kLan6 + " accept\n";
  }
  s += "  }\n";

  // What the machine forwards for containers and virtual machines follows the
  // same rule: through the tunnel, or to the LAN when allowed.
  s += "  chain zv_forward {\n    type filter hook forward priority filter; policy drop;\n";
  s += "    iifname " + dev + " accept\n";
  s += "    oifname " + dev + " accept\n";
  s += "    ct state established,related accept\n";
  if (r.allow_lan) {
    s += std::string("    ip daddr ") + kLan4 + " accept\n";
    s += std::string("    ip6 daddr ") + kLan6 + " accept\n";
  }
  s += "  }\n";
  s += "}\n";
  return s;
}

std::string UnblockScript() {
  return std::string("add table ") + kBlockTable + "\ndelete table " + kBlockTable + "\n";
}

const std::string& NftTool() {
  static const std::string path = [] {
    for (const char* p : {"/usr/sbin/nft", "/sbin/nft", "/usr/bin/nft", "/bin/nft"})
      if (::access(p, X_OK) == 0) return std::string(p);
    return std::string("nft");
  }();
  return path;
}

Result<void> RunNftScript(const std::string& script, std::string* out) {
  int fd = ::memfd_create("zv-block", 0);  // inherited by nft, which reads it by name
  if (fd < 0) return Err(std::string("memfd: ") + std::strerror(errno));
  std::string ignored;
  if (!out) out = &ignored;
  bool ok = ::write(fd, script.data(), script.size()) == ssize_t(script.size()) && ::lseek(fd, 0, SEEK_SET) == 0;
  auto r = ok ? RunProcess({NftTool(), "-f", "/dev/fd/" + std::to_string(fd)}, out)
              : Result<void>(Err("cannot write the nft script"));
  ::close(fd);
  if (!r) return Err(r.error().msg + (out->empty() ? "" : ": " + out->substr(0, 2000)));
  return {};
}

void RemoveBlockTable() {
  if (auto run = RunNftScript(UnblockScript()); !run) log::Warn("block switch not removed: {}", run.error().msg);
}

BlockSwitch::BlockSwitch(std::string state_file) : state_file_(std::move(state_file)) {}

Result<void> BlockSwitch::Apply(const BlockRules& r) {
  std::lock_guard lk(mu_);
  // Recorded first: a service killed right after still knows the table is meant.
  if (!state_file_.empty())
    if (auto w = WriteFileAtomic(state_file_, std::string("block allow_lan=") + (r.allow_lan ? "1" : "0") + "\n"); !w)
      return Err("block switch not recorded: " + w.error().msg);
  if (auto run = RunNftScript(BlockScript(r)); !run) return Err("block switch: " + run.error().msg);
  on_ = true;
  log::Info("block switch on ({} addresses allowed outside the tunnel, LAN {})", r.allowed.size(),
            r.allow_lan ? "allowed" : "blocked");
  return {};
}

void BlockSwitch::Remove() {
  std::lock_guard lk(mu_);
  struct stat st {};
  const bool recorded = !state_file_.empty() && ::lstat(state_file_.c_str(), &st) == 0;
  if (auto run = RunNftScript(UnblockScript()); !run) log::Warn("block switch not removed: {}", run.error().msg);
  if (recorded) ::unlink(state_file_.c_str());
  if (on_ || recorded) log::Info("block switch off");
  on_ = false;
}

void BlockSwitch::TidyAtStart() {
  {
    std::lock_guard lk(mu_);
    auto text = state_file_.empty() ? std::nullopt : ReadStateFile(state_file_, 256);
    if (text && text->rfind("block ", 0) == 0) {
      on_ = true;
      log::Warn("the block switch was on when the service last ended: it stays until the VPN is stopped");
      return;
    }
  }
  Remove();
}

bool BlockSwitch::On() const {
  std::lock_guard lk(mu_);
  return on_;
}

}  // namespace zv::service
