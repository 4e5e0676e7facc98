#include "service/service.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cctype>
#include <fcntl.h>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "log/log.h"
#include "service/core_args.h"
#include "util/resolv_conf.h"
#include "service/peer.h"
#include "util/crash_log_dir.h"
#include "util/socket_owner.h"

namespace zv::service {

namespace fs = std::filesystem;
using json = nlohmann::json;

std::string ErrorBody(const std::string& text) { return json{{"error", text}}.dump(); }

ServiceConfig DefaultConfig() {
  ServiceConfig c;
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  fs::path dir = ec ? fs::path(".") : self.parent_path();
  c.core = (dir / "zorviktun").string();
  c.data_dir = (dir / "service-data").string();
  c.state_dir = "/var/lib/zorvik-service";
  return c;
}

Result<void> CheckOnlyRootCanChange(const std::string& path) {
  std::error_code ec;
  fs::path p = fs::canonical(path, ec);
  if (ec) return Err(path + ": " + ec.message());
  for (fs::path at = p;; at = at.parent_path()) {
    struct stat st {};
    if (::lstat(at.c_str(), &st) != 0) return Err(at.string() + ": " + std::strerror(errno));
    const bool sticky_dir = S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX);
    if (st.st_uid != 0) return Err(at.string() + " is not owned by root");
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) && !(sticky_dir && at != p))
      return Err(at.string() + " can be changed by other users");
    if (at == at.root_path()) break;
  }
  return {};
}

Result<int> OpenTrustedProgram(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Err(path + ": " + std::strerror(errno));
  auto fail = [fd](std::string why) {
    ::close(fd);
    return Err(std::move(why));
  };
  struct stat opened {}, named {};
  if (::fstat(fd, &opened) != 0) return fail(path + ": " + std::strerror(errno));
  if (!S_ISREG(opened.st_mode)) return fail(path + " is not a program file");
  if (opened.st_uid != 0) return fail(path + " is not owned by root");
  if (opened.st_mode & (S_IWGRP | S_IWOTH)) return fail(path + " can be changed by other users");
  if (auto folders = CheckOnlyRootCanChange(path); !folders) return fail(folders.error().msg);
  // Only root can change the path from here on; it must still name the file held.
  if (::stat(path.c_str(), &named) != 0 || named.st_dev != opened.st_dev || named.st_ino != opened.st_ino)
    return fail(path + " changed while it was checked");
  return fd;
}

Service::Service(ServiceConfig cfg)
    : cfg_(std::move(cfg)),
      crash_logs_(cfg_.state_dir + "/crash-logs"),
      routes_(cfg_.state_dir + "/routes"),
      kill_switch_(cfg_.state_dir + "/blocked"),
      block_(cfg_.state_dir + "/block") {
  CoreSupervisor::Options o;
  o.stop_grace = cfg_.stop_grace;
  o.forward_output = cfg_.forward_core_output;
  o.pid_file = cfg_.state_dir + "/core.pid";
  // A TUN core that ended by itself leaves the kill switch in its place, with
  // the host routes (the app needs them to reconnect) and the resolver
  // configuration still naming the tunnel's DNS (names fail at once rather than
  // go to the uplink's resolver) until the VPN is started again or stopped. Any
  // other end takes the host routes away and puts the resolver configuration
  // back (a core that was killed could not).
  supervisor_ = std::make_unique<CoreSupervisor>(
      &crash_logs_,
      [this](const CoreSupervisor::Exit& ex) {
        if (!ex.requested && tun_core_.load()) {
          kill_switch_.Block();
        } else {
          routes_.RemoveAll();
          RestoreResolvConf();
        }
        tun_core_.store(false);
      },
      o);
  HttpServer::Options ho;
  ho.ip = cfg_.listen_ip;
  ho.port = cfg_.port;
  ho.max_body = kMaxBody;
  http_ = std::make_unique<HttpServer>(
      ho, [this](uid_t uid) { return UserAllowed(uid, cfg_.allow_group); },
      [this](std::optional<uid_t> uid) {
        if (!uid) return HttpResponse{403, ErrorBody("caller unknown")};
        log::Warn("request refused for uid {} (not root, not in group {})", *uid, cfg_.allow_group);
        return HttpResponse{403, ErrorBody("user not allowed to run the VPN (group " + cfg_.allow_group + ")")};
      },
      [this](const HttpRequest& req) { return Handle(req); });
}

Service::~Service() { Shutdown(); }

Result<void> Service::Listen() {
  if (auto d = PrepareStateDir(cfg_.state_dir); !d) return Err(d.error());
  if (auto l = lock_.Take(cfg_.state_dir); !l) return Err(l.error());
  for (const char* sub : {"/core", "/crash-logs"})
    if (auto d = PrepareStateDir(cfg_.state_dir + sub); !d) return Err(d.error());
  if (auto b = http_->Bind(); !b) return Err(b.error());
  owns_host_ = true;
  UndoLeftoversLocked();
  for (const char* f : {"/cn_cidr.bin", "/domains.bin"})
    if (::access((cfg_.data_dir + f).c_str(), R_OK) != 0)
      log::Warn("route file {}{} missing: smart routing will send everything through the tunnel", cfg_.data_dir, f);
  log::Info("service listening on {}:{}", cfg_.listen_ip, http_->Port());
  return {};
}

Result<void> Service::UndoLeftovers() {
  struct stat st {};
  // Nothing was ever run on this folder: nothing to undo, and nothing made.
  if (::lstat(cfg_.state_dir.c_str(), &st) != 0 && errno == ENOENT) return {};
  if (auto d = PrepareStateDir(cfg_.state_dir); !d) return Err(d.error());
  if (auto l = lock_.Take(cfg_.state_dir); !l) return Err(l.error());
  owns_host_ = true;
  UndoLeftoversLocked();
  // Run when the package goes (or is replaced): the tunnel is down for good
  // here, so a block the user left on would hold the machine offline.
  block_.Remove();
  RemoveBlockTable();
  return {};
}

void Service::UndoLeftoversLocked() {
  // A killed service leaves its core running with the adapter up: stop it
  // before the routes it relied on go.
  CoreSupervisor::StopLeftover(cfg_.state_dir + "/core.pid", cfg_.core, cfg_.stop_grace);
  routes_.RemoveLeftovers();
  kill_switch_.Lift();
  RestoreResolvConf();
  block_.TidyAtStart();
}

void Service::RestoreResolvConf() {
  auto r = resolvconf::Restore(resolvconf::kPath);
  if (!r) {
    log::Error("cannot restore {}: {}", resolvconf::kPath, r.error().msg);
  } else if (*r) {
    log::Info("restored {} left by a core that did not stop in order", resolvconf::kPath);
  }
}

void Service::Serve() { http_->Serve(); }

void Service::Shutdown() {
  std::call_once(shutdown_once_, [this] {
    http_->Stop();
    // A service refused its state folder or its port touched nothing, and
    // the host's routes and resolver may be another service's to undo.
    if (!owns_host_) return;
    std::lock_guard lk(op_mu_);
    supervisor_->Stop();
    routes_.RemoveAll();
    kill_switch_.Lift();
    RestoreResolvConf();
    log::Info("service stopped");
  });
}

Reply Service::Start(const std::string& body) {
  auto req = ParseStartRequest(body);
  if (!req) {
    log::Warn("start refused: {}", req.error().msg);
    return {400, ErrorBody(req.error().msg)};
  }
  auto program = OpenTrustedProgram(cfg_.core);
  if (!program) {
    log::Error("core not started: {}", program.error().msg);
    return {500, ErrorBody("cannot start the core: " + program.error().msg)};
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{*program};
  std::lock_guard lk(op_mu_);
  supervisor_->Stop();
  // In place before the core starts, so nothing leaves while it connects.
  if (req->blockSwitch) {
    BlockRules rules{req->donotRoute, req->allowLan};
    for (const auto& s : req->servers) {
      auto host = s.substr(0, s.rfind(':'));
      if (IsIPv4(host)) rules.allowed.push_back(host);
    }
    if (auto b = block_.Apply(rules); !b) {
      log::Error("core not started: {}", b.error().msg);
      block_.Remove();
      kill_switch_.Lift();
      routes_.RemoveAll();
      RestoreResolvConf();
      return {500, ErrorBody("cannot turn the block switch on: " + b.error().msg)};
    }
  } else if (block_.On()) {
    block_.Remove();
  }
  kill_switch_.Lift();  // the new core's adapter routes take those prefixes
  CoreFiles files{cfg_.core, cfg_.data_dir + "/cn_cidr.bin", cfg_.data_dir + "/domains.bin", cfg_.state_dir + "/core", 3};
  if (!req->settings.disableTUN && !req->donotRoute.empty()) {
    // Before the adapter takes the default route: the API, the resolvers and
    // the servers must keep reaching the physical uplink.
    if (auto r = routes_.Add(req->donotRoute); !r) log::Warn("do-not-route addresses not routed: {}", r.error().msg);
  }
  tun_core_.store(!req->settings.disableTUN);
  auto pid = supervisor_->Start(*program, CoreArgs(*req, files), req->token, files.token_fd);
  if (!pid) {
    tun_core_.store(false);
    routes_.RemoveAll();
    if (block_.On()) block_.Remove();  // the app shows no connection: nothing would ever lift it
    log::Error("core not started: {}", pid.error().msg);
    return {500, ErrorBody("cannot start the core: " + pid.error().msg)};
  }
  if (auto port = CheckControlPort(*pid); !port) {
    log::Error("core stopped: {}", port.error().msg);
    supervisor_->Stop();
    routes_.RemoveAll();
    RestoreResolvConf();
    if (block_.On()) block_.Remove();
    return {500, ErrorBody(port.error().msg)};
  }
  return {200, json{{"result", "started"}, {"pid", *pid}}.dump()};
}

Reply Service::Stop() {
  std::lock_guard lk(op_mu_);
  supervisor_->Stop();
  routes_.RemoveAll();
  kill_switch_.Lift();
  RestoreResolvConf();
  if (block_.On()) block_.Remove();
  return {200, json{{"result", "stopped"}}.dump()};
}

Reply Service::Status() const {
  auto pid = supervisor_->Pid();
  json j{{"result", "running"}, {"core", pid ? json(*pid) : json(nullptr)}};
  return {200, j.dump()};
}

Reply Service::Logs() const {
  return {200, json(CrashLogDir(crash_logs_.dir()).List()).dump()};
}

Reply Service::Log(const std::string& name) const {
  auto text = CrashLogDir(crash_logs_.dir()).Read(name);
  if (!text) return {404, ErrorBody("no such crash log")};
  return {200, *text};
}

Reply Service::RecentLog() const { return {200, supervisor_->RecentLog()}; }

Result<void> Service::CheckControlPort(pid_t core) {
  const auto end = std::chrono::steady_clock::now() + cfg_.control_wait;
  const std::string where = cfg_.control_ip + ":" + std::to_string(cfg_.control_port);
  std::optional<std::chrono::steady_clock::time_point> other_since;
  for (;;) {
    if (auto owner = ListenerOwner(cfg_.control_ip, cfg_.control_port)) {
      if (ProcessHoldsSocket(core, owner->inode)) return {};
      // An earlier listener may still be going away as the core starts: only
      // one that stays someone else's is a fault.
      const auto now = std::chrono::steady_clock::now();
      if (!other_since) other_since = now;
      if (now >= end || now - *other_since >= std::chrono::milliseconds(500) || supervisor_->Pid() != core)
        return Err("the control port " + where + " is held by another program (uid " + std::to_string(owner->uid) +
                   ")");
    } else if (other_since = std::nullopt; supervisor_->Pid() != core) {
      return {};  // the core ended by itself: its crash log says why
    } else if (std::chrono::steady_clock::now() >= end) {
      log::Warn("the core has not opened its control port {} yet", where);
      return {};
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

namespace {

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return s;
}

}  // namespace

HttpResponse Service::Handle(const HttpRequest& req) {
  const std::string port = std::to_string(http_->Port());
  // Where the request comes from, before what it asks for.
  const std::size_t hosts = req.HeaderCount("host");
  if (hosts == 0) return {400, ErrorBody("request without Host")};
  if (hosts != 1) return {400, ErrorBody("more than one Host")};
  const std::string host = Lower(*req.Header("host"));
  if (host != "127.0.0.1:" + port && host != "localhost:" + port) return {403, ErrorBody("Host not allowed")};
  if (req.HeaderCount("origin") || req.HeaderCount("sec-fetch-site"))
    return {403, ErrorBody("requests from web pages are not served")};

  const bool get = req.method == "GET" || req.method == "HEAD";
  auto only = [](const char* method) {
    HttpResponse r{405, ErrorBody(std::string("use ") + method)};
    r.headers.emplace_back("Allow", method);
    return r;
  };
  auto reply = [](const Reply& r) { return HttpResponse{r.status, r.body}; };
  if (req.path == "/status") return get ? reply(Status()) : only("GET");
  if (req.path == "/stop") return req.method == "POST" ? reply(Stop()) : only("POST");
  if (req.path == "/logs") return get ? reply(Logs()) : only("GET");
  if (req.path.rfind("/logs/", 0) == 0) {
    if (!get) return only("GET");
    // Not a crash log's name (those are "crash-<time>.log"): the problem report's core lines.
    auto r = req.path == "/logs/recent" ? RecentLog() : Log(req.path.substr(6));
    return {r.status, r.body, r.status == 200 ? "text/plain; charset=utf-8" : "application/json"};
  }
  if (req.path != "/start") return {404, ErrorBody("no such path")};
  if (req.method != "POST") return only("POST");
  std::string ct = Lower(req.Header("content-type").value_or(""));
  std::string media = ct.substr(0, ct.find(';'));
  media.erase(media.find_last_not_of(" \t") + 1);
  if (media != "application/json") return {415, ErrorBody("Content-Type must be application/json")};
  return reply(Start(req.body));
}

}  // namespace zv::service
