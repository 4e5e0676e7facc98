#include "service/service.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cctype>
#include <filesystem>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "log/log.h"
#include "service/core_args.h"
#include "util/resolv_conf.h"
#include "service/peer.h"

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

Service::Service(ServiceConfig cfg)
    : cfg_(std::move(cfg)),
      crash_logs_(cfg_.state_dir + "/crash-logs"),
      routes_(cfg_.state_dir + "/routes"),
      kill_switch_(cfg_.state_dir + "/blocked"),
      http_(std::make_unique<httplib::Server>()) {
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
  InstallHandlers();
}

Service::~Service() { Shutdown(); }

Result<void> Service::Listen() {
  std::error_code ec;
  fs::create_directories(cfg_.state_dir, ec);
  if (ec) return Err("create " + cfg_.state_dir + ": " + ec.message());
  ::chmod(cfg_.state_dir.c_str(), 0700);
  fs::create_directories(cfg_.state_dir + "/core", ec);
  ::chmod((cfg_.state_dir + "/core").c_str(), 0700);
  // A killed service leaves its core running with the adapter up: stop it
  // before the routes it relied on go.
  CoreSupervisor::StopLeftover(cfg_.state_dir + "/core.pid", cfg_.core, cfg_.stop_grace);
  routes_.RemoveLeftovers();
  kill_switch_.Lift();
  RestoreResolvConf();
  for (const char* f : {"/cn_cidr.bin", "/domains.bin"})
    if (::access((cfg_.data_dir + f).c_str(), R_OK) != 0)
      log::Warn("route file {}{} missing: smart routing will send everything through the tunnel", cfg_.data_dir, f);
  if (!http_->bind_to_port(cfg_.listen_ip.c_str(), cfg_.port))
    return Err("cannot listen on " + cfg_.listen_ip + ":" + std::to_string(cfg_.port));
  log::Info("service listening on {}:{}", cfg_.listen_ip, cfg_.port);
  return {};
}

void Service::RestoreResolvConf() {
  auto r = resolvconf::Restore(resolvconf::kPath);
  if (!r) {
    log::Error("cannot restore {}: {}", resolvconf::kPath, r.error().msg);
  } else if (*r) {
    log::Info("restored {} left by a core that did not stop in order", resolvconf::kPath);
  }
}

void Service::Serve() { http_->listen_after_bind(); }

void Service::Shutdown() {
  std::call_once(shutdown_once_, [this] {
    http_->stop();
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
  if (auto trusted = CheckOnlyRootCanChange(cfg_.core); !trusted) {
    log::Error("core not started: {}", trusted.error().msg);
    return {500, ErrorBody("cannot start the core: " + trusted.error().msg)};
  }
  std::lock_guard lk(op_mu_);
  supervisor_->Stop();
  kill_switch_.Lift();  // the new core's adapter routes take those prefixes
  CoreFiles files{cfg_.core, cfg_.data_dir + "/cn_cidr.bin", cfg_.data_dir + "/domains.bin", cfg_.state_dir + "/core", 3,
                  crash_logs_.dir()};
  if (!req->settings.disableTUN && !req->donotRoute.empty()) {
    // Before the adapter takes the default route: the API, the resolvers and
    // the servers must keep reaching the physical uplink.
    if (auto r = routes_.Add(req->donotRoute); !r) log::Warn("do-not-route addresses not routed: {}", r.error().msg);
  }
  tun_core_.store(!req->settings.disableTUN);
  auto pid = supervisor_->Start(CoreArgs(*req, files), req->token, files.token_fd);
  if (!pid) {
    tun_core_.store(false);
    routes_.RemoveAll();
    log::Error("core not started: {}", pid.error().msg);
    return {500, ErrorBody("cannot start the core: " + pid.error().msg)};
  }
  return {200, json{{"result", "started"}, {"pid", *pid}}.dump()};
}

Reply Service::Stop() {
  std::lock_guard lk(op_mu_);
  supervisor_->Stop();
  routes_.RemoveAll();
  kill_switch_.Lift();
  RestoreResolvConf();
  return {200, json{{"result", "stopped"}}.dump()};
}

Reply Service::Status() const {
  auto pid = supervisor_->Pid();
  json j{{"result", "running"}, {"core", pid ? json(*pid) : json(nullptr)}};
  return {200, j.dump()};
}

namespace {

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return s;
}

void Refuse(httplib::Response& res, int status, const std::string& why) {
  res.status = status;
  res.set_header("Connection", "close");
  res.set_content(ErrorBody(why), "application/json");
}

}  // namespace

void Service::InstallHandlers() {
  http_->set_payload_max_length(kMaxBody);
  http_->set_keep_alive_max_count(16);
  http_->set_read_timeout(5, 0);
  http_->set_write_timeout(5, 0);
  const std::string port = std::to_string(cfg_.port);
  const std::string host_ip = "127.0.0.1:" + port, host_name = "localhost:" + port;

  http_->set_pre_routing_handler([this, host_ip, host_name](const httplib::Request& req, httplib::Response& res) {
    using H = httplib::Server::HandlerResponse;
    // Where the request comes from, before what it asks for.
    if (!req.has_header("Host")) return Refuse(res, 400, "request without Host"), H::Handled;
    if (req.get_header_value_count("Host") != 1) return Refuse(res, 400, "more than one Host"), H::Handled;
    const std::string host = Lower(req.get_header_value("Host"));
    if (host != host_ip && host != host_name) return Refuse(res, 403, "Host not allowed"), H::Handled;
    if (req.has_header("Origin") || req.has_header("Sec-Fetch-Site"))
      return Refuse(res, 403, "requests from web pages are not served"), H::Handled;
    auto uid = PeerUid(req.remote_addr, req.remote_port, req.local_addr, req.local_port);
    if (!uid) {
      log::Warn("peer of {}:{} not found: {}", req.remote_addr, req.remote_port, uid.error().msg);
      return Refuse(res, 403, "caller unknown"), H::Handled;
    }
    if (!UserAllowed(*uid, cfg_.allow_group)) {
      log::Warn("{} {} refused for uid {} (not root, not in group {})", req.method, req.path, *uid, cfg_.allow_group);
      return Refuse(res, 403, "user not allowed to run the VPN (group " + cfg_.allow_group + ")"), H::Handled;
    }

    struct Route {
      const char* path;
      const char* method;
    };
    static constexpr Route kRoutes[] = {{"/status", "GET"}, {"/start", "POST"}, {"/stop", "POST"}};
    const Route* route = nullptr;
    for (const auto& r : kRoutes)
      if (req.path == r.path) route = &r;
    if (!route) return Refuse(res, 404, "no such path"), H::Handled;
    const bool head_ok = std::string(route->method) == "GET" && req.method == "HEAD";
    if (req.method != route->method && !head_ok) {
      res.set_header("Allow", route->method);
      return Refuse(res, 405, std::string("use ") + route->method), H::Handled;
    }
    if (req.has_header("Content-Length")) {
      const std::string cl = req.get_header_value("Content-Length");
      if (cl.empty() || cl.size() > 18 || cl.find_first_not_of("0123456789") != std::string::npos)
        return Refuse(res, 400, "bad Content-Length"), H::Handled;
      if (std::stoull(cl) > kMaxBody) return Refuse(res, 413, "body larger than 64 KiB"), H::Handled;
    }
    // /status and /stop read no body (the app's stop carries none, and a
    // POST without Content-Length would otherwise be refused by the library).
    if (std::string(route->path) != "/start") {
      auto r = std::string(route->path) == "/stop" ? Stop() : Status();
      res.status = r.status;
      res.set_header("Connection", "close");
      res.set_content(r.body, "application/json");
      return H::Handled;
    }
    {
      std::string ct = Lower(req.get_header_value("Content-Type"));
      auto semi = ct.find(';');
      std::string media = ct.substr(0, semi);
      media.erase(media.find_last_not_of(" \t") + 1);
      if (media != "application/json") return Refuse(res, 415, "Content-Type must be application/json"), H::Handled;
    }
    return H::Unhandled;
  });

  http_->Post("/start", [this](const httplib::Request& req, httplib::Response& res) {
    // The library bounds declared lengths but not every chunked body.
    if (req.body.size() > kMaxBody) return Refuse(res, 413, "body larger than 64 KiB");
    auto r = Start(req.body);
    res.status = r.status;
    res.set_content(r.body, "application/json");
  });
  // What the library refuses itself (oversized chunked bodies, bad request
  // lines) gets a JSON body too.
  http_->set_error_handler([](const httplib::Request&, httplib::Response& res) {
    if (!res.body.empty()) return;
    res.set_header("Connection", "close");
    std::string why = res.status == 413 ? "body larger than 64 KiB" : "request refused (HTTP " + std::to_string(res.status) + ")";
    res.set_content(ErrorBody(why), "application/json");
  });
}

}  // namespace zv::service
