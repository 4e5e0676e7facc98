#include "service/routes.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "log/log.h"
#include "service/request.h"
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

std::vector<std::string> RouteManager::Command(const char* verb, const Route& r) {
  std::vector<std::string> c{IpTool(), "-4", "route", verb, r.addr + "/32"};
  if (!r.gw.via.empty()) c.insert(c.end(), {"via", r.gw.via});
  c.insert(c.end(), {"dev", r.gw.dev});
  return c;
}

Result<void> RouteManager::Add(const std::vector<std::string>& addrs) {
  if (addrs.empty()) return {};
  std::string out;
  auto shown = RunProcess({IpTool(), "-4", "route", "show", "table", "main", "default"}, &out);
  if (!shown) return Err("ip route show: " + shown.error().msg + ": " + out);
  auto gw = ParseDefaultRoute(out);
  if (!gw) return Err("no default route to keep the do-not-route addresses on");
  std::lock_guard lk(mu_);
  for (const auto& a : addrs) {
    if (!Routable(a)) {
      log::Info("do-not-route address {} needs no host route", a);
      continue;
    }
    bool have = false;
    for (const auto& r : active_) have = have || r.addr == a;
    if (have) continue;
    Route r{a, *gw};
    auto added = RunProcess(Command("add", r), &out);
    if (!added) {
      // Most often "File exists": someone else's route, which stays theirs.
      log::Warn("host route for {} not added: {}", a, out.empty() ? added.error().msg : out);
      continue;
    }
    active_.push_back(std::move(r));
  }
  log::Info("host routes via {} dev {}: {}", gw->via.empty() ? "-" : gw->via, gw->dev, active_.size());
  SaveLocked();
  return {};
}

void RouteManager::RemoveAll() {
  std::lock_guard lk(mu_);
  if (active_.empty()) return;
  for (const auto& r : active_) {
    std::string out;
    if (auto del = RunProcess(Command("del", r), &out); !del)
      log::Warn("host route for {} not removed: {}", r.addr, out.empty() ? del.error().msg : out);
  }
  log::Info("host routes removed: {}", active_.size());
  active_.clear();
  SaveLocked();
}

std::vector<std::string> RouteManager::Active() const {
  std::lock_guard lk(mu_);
  std::vector<std::string> v;
  for (const auto& r : active_) v.push_back(r.addr);
  return v;
}

void RouteManager::SaveLocked() {
  if (state_file_.empty()) return;
  if (active_.empty()) {
    std::remove(state_file_.c_str());
    return;
  }
  std::string tmp = state_file_ + ".tmp";
  {
    std::ofstream f(tmp, std::ios::trunc);
    for (const auto& r : active_) f << r.addr << ' ' << (r.gw.via.empty() ? "-" : r.gw.via) << ' ' << r.gw.dev << '\n';
  }
  std::rename(tmp.c_str(), state_file_.c_str());
}

void RouteManager::RemoveLeftovers() {
  if (state_file_.empty()) return;
  std::ifstream f(state_file_);
  if (!f) return;
  std::string addr, via, dev;
  std::lock_guard lk(mu_);
  while (f >> addr >> via >> dev) {
    // The file is the service's own, but it is read back as input all the same.
    if (!IsIPv4(addr) || (via != "-" && !IsIPv4(via)) || dev.empty() || dev[0] == '-' || dev.size() > 15) continue;
    active_.push_back({addr, {via == "-" ? "" : via, dev}});
  }
  f.close();
  if (!active_.empty()) log::Info("removing {} host routes left by an earlier run", active_.size());
  for (const auto& r : active_) {
    std::string out;
    RunProcess(Command("del", r), &out);
  }
  active_.clear();
  SaveLocked();
}

KillSwitch::KillSwitch(std::string state_file) : state_file_(std::move(state_file)) {}

const std::vector<std::string>& KillSwitch::Prefixes() {
  static const std::vector<std::string> p{"0.0.0.0/1", "128.0.0.0/1", "::/1", "8000::/1"};
  return p;
}

void KillSwitch::Block() {
  std::lock_guard lk(mu_);
  if (!state_file_.empty()) std::ofstream(state_file_, std::ios::trunc) << "blocked\n";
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
  bool recorded = !state_file_.empty() && ::access(state_file_.c_str(), F_OK) == 0;
  if (!blocked_ && !recorded) return;
  for (const auto& p : Prefixes()) {
    std::string out;
    const char* family = p.find(':') == std::string::npos ? "-4" : "-6";
    RunProcess({IpTool(), family, "route", "del", "unreachable", p}, &out);  // absent already: fine
  }
  if (!state_file_.empty()) std::remove(state_file_.c_str());
  blocked_ = false;
  log::Info("kill switch lifted");
}

bool KillSwitch::Blocked() const {
  std::lock_guard lk(mu_);
  return blocked_;
}

}  // namespace zv::service
