#include "service/routes.h"

#include <arpa/inet.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "log/log.h"
#include "service/request.h"
#include "service/state_files.h"
#include "util/shellwords.h"

namespace zv::service {

std::optional<Gateway> ParseDefaultRoute(std::string_view out) {
  std::istringstream lines{std::string(out)};
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string w;
    words >> w;
    if (w != "default") continue;
    Gateway g;
    while (words >> w) {
      if (w == "via") {
        words >> g.via;
      } else if (w == "dev") {
        words >> g.dev;
      }
    }
    if (!g.dev.empty() && (g.via.empty() || IsIPv4(g.via))) return g;
  }
  return std::nullopt;
}

const std::string& IpTool() {
  static const std::string path = [] {
    for (const char* p : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"})
      if (::access(p, X_OK) == 0) return std::string(p);
    return std::string("ip");
  }();
  return path;
}

namespace {

// Addresses a host route must never be bent for.
bool Routable(const std::string& a) {
  in_addr in{};
  if (::inet_pton(AF_INET, a.c_str(), &in) != 1) return false;
  uint32_t v = ntohl(in.s_addr);
  if ((v >> 24) == 0 || (v >> 24) == 127) return false;  // unspecified, loopback
  if ((v >> 28) == 0xe || (v >> 28) == 0xf) return false; // multicast, reserved, broadcast
  return true;
}

}  // namespace

RouteManager::RouteManager(std::string state_file) : state_file_(std::move(state_file)) {}

RouteManager::~RouteManager() { RemoveAll(); }

std::string RouteManager::BatchLine(const char* verb, const Route& r) {
  std::string line = std::string("route ") + verb + " " + r.addr + "/32";
  if (!r.gw.via.empty()) line += " via " + r.gw.via;
  // The mark is what a removal matches: a route of the same prefix that is
  // not ours (someone else's, already there when we added) is never removed.
  return line + " dev " + r.gw.dev + " proto " + std::to_string(kRouteProtocol) + "\n";
}

namespace {

// Runs one ip batch; lines that fail (a route already there, one already gone)
// do not stop the others.
Result<void> RunBatch(const std::string& lines, std::string* out) {
  int fd = ::memfd_create("zv-routes", 0);  // inherited by ip, which reads it by name
  if (fd < 0) return Err(std::string("memfd: ") + std::strerror(errno));
  bool ok = ::write(fd, lines.data(), lines.size()) == ssize_t(lines.size()) && ::lseek(fd, 0, SEEK_SET) == 0;
  auto r = ok ? RunProcess({IpTool(), "-4", "-force", "-batch", "/dev/fd/" + std::to_string(fd)}, out)
              : Result<void>(Err("cannot write the route batch"));
  ::close(fd);
  return r;
}

}  // namespace

Result<void> RouteManager::Add(const std::vector<std::string>& addrs) {
  if (addrs.empty()) return {};
  std::string out;
  auto shown = RunProcess({IpTool(), "-4", "route", "show", "table", "main", "default"}, &out);
  if (!shown) return Err("ip route show: " + shown.error().msg + ": " + out);
  auto gw = ParseDefaultRoute(out);
  if (!gw) return Err("no default route to keep the do-not-route addresses on");
  std::lock_guard lk(mu_);
  std::vector<Route> adding;
  for (const auto& a : addrs) {
    if (!Routable(a)) {
      log::Info("do-not-route address {} needs no host route", a);
      continue;
    }
    bool have = false;
    for (const auto& r : active_) have = have || r.addr == a;
    for (const auto& r : adding) have = have || r.addr == a;
    if (!have) adding.push_back({a, *gw});
  }
  if (adding.empty()) return {};
  // Recorded before any is added: a service killed halfway removes them all
  // when it starts again.
  active_.insert(active_.end(), adding.begin(), adding.end());
  if (auto saved = SaveLocked(); !saved) {
    active_.resize(active_.size() - adding.size());
    return Err("routes not recorded, none added: " + saved.error().msg);
  }
  std::string batch;
  for (const auto& r : adding) batch += BatchLine("add", r);
  if (auto added = RunBatch(batch, &out); !added)
    // Most often "File exists": someone else's route, which stays theirs.
    log::Warn("some host routes not added: {}", out.empty() ? added.error().msg : out.substr(0, 2000));
  log::Info("host routes via {} dev {}: {}", gw->via.empty() ? "-" : gw->via, gw->dev, active_.size());
  return {};
}

void RouteManager::RemoveAll() {
  std::lock_guard lk(mu_);
  if (active_.empty()) return;
  RemoveLocked();
}

void RouteManager::RemoveLocked() {
  std::string batch, out;
  for (const auto& r : active_) batch += BatchLine("del", r);
  // Lines for routes already gone fail; the rest are removed all the same.
  (void)RunBatch(batch, &out);
  log::Info("host routes removed: {}", active_.size());
  active_.clear();
  (void)SaveLocked();
}

std::vector<std::string> RouteManager::Active() const {
  std::lock_guard lk(mu_);
  std::vector<std::string> v;
  for (const auto& r : active_) v.push_back(r.addr);
  return v;
}

Result<void> RouteManager::SaveLocked() {
  if (state_file_.empty()) return {};
  if (active_.empty()) {
    if (::unlink(state_file_.c_str()) != 0 && errno != ENOENT) return Err(std::string("remove routes: ") + std::strerror(errno));
    return {};
  }
  std::string text;
  for (const auto& r : active_) text += r.addr + ' ' + (r.gw.via.empty() ? "-" : r.gw.via) + ' ' + r.gw.dev + '\n';
  return WriteFileAtomic(state_file_, text);
}

void RouteManager::RemoveLeftovers() {
  if (state_file_.empty()) return;
  auto text = ReadStateFile(state_file_);
  if (!text) return;
  std::istringstream f(*text);
  std::string addr, via, dev;
  std::lock_guard lk(mu_);
  while (f >> addr >> via >> dev) {
    // The file is the service's own, but it is read back as input all the same.
    if (!IsIPv4(addr) || (via != "-" && !IsIPv4(via)) || dev.empty() || dev[0] == '-' || dev.size() > 15 ||
        dev.find_first_of("/\\") != std::string::npos)
      continue;
    active_.push_back({addr, {via == "-" ? "" : via, dev}});
  }
  if (!active_.empty()) {
    log::Info("removing {} host routes left by an earlier run", active_.size());
    RemoveLocked();
  } else {
    (void)SaveLocked();
  }
}

KillSwitch::KillSwitch(std::string state_file) : state_file_(std::move(state_file)) {}

const std::vector<std::string>& KillSwitch::Prefixes() {
  static const std::vector<std::string> p{"0.0.0.0/1", "128.0.0.0/1", "::/1", "8000::/1"};
  return p;
}

void KillSwitch::Block() {
  std::lock_guard lk(mu_);
  if (!state_file_.empty())
    if (auto w = WriteFileAtomic(state_file_, "blocked\n"); !w) log::Warn("kill switch not recorded: {}", w.error().msg);
  int placed = 0;
  for (const auto& p : Prefixes()) {
    std::string out;
    const char* family = p.find(':') == std::string::npos ? "-4" : "-6";
    // replace: the dead adapter's route of the same prefix may not be gone yet.
    if (auto r = RunProcess({IpTool(), family, "route", "replace", "unreachable", p}, &out); !r)
      log::Warn("kill switch: {} not blocked: {}", p, out.empty() ? r.error().msg : out);
    else
      ++placed;
  }
  blocked_ = true;
  log::Warn("the core ended by itself: traffic blocked until the VPN is started again or stopped ({} routes)", placed);
}

void KillSwitch::Lift() {
  std::lock_guard lk(mu_);
  struct stat st {};
  bool recorded = !state_file_.empty() && ::lstat(state_file_.c_str(), &st) == 0;
  if (!blocked_ && !recorded) return;
  for (const auto& p : Prefixes()) {
    std::string out;
    const char* family = p.find(':') == std::string::npos ? "-4" : "-6";
    RunProcess({IpTool(), family, "route", "del", "unreachable", p}, &out);  // absent already: fine
  }
  if (!state_file_.empty()) ::unlink(state_file_.c_str());
  blocked_ = false;
  log::Info("kill switch lifted");
}

bool KillSwitch::Blocked() const {
  std::lock_guard lk(mu_);
  return blocked_;
}

}  // namespace zv::service
