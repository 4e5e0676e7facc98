#pragma once
// The local VPN service: HTTP on 127.0.0.1:5413 for the app, the core's
// process, the host routes of the do-not-route addresses, and the crash logs.
// Every request is checked for where it comes from (Host, browser headers,
// content type, size, the caller's uid) before anything runs.
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "service/block.h"
#include "service/crash_logs.h"
#include "service/http.h"
#include "service/request.h"
#include "service/routes.h"
#include "service/state_files.h"
#include "service/supervisor.h"

namespace zv::service {

inline constexpr std::size_t kMaxBody = 64 * 1024;

struct ServiceConfig {
  std::string listen_ip = "127.0.0.1";
  int port = 5413;
  std::string core;       // the zorviktun program
  std::string data_dir;   // holds cn_cidr.bin and domains.bin
  std::string state_dir;  // root-owned: crash-logs/, core/ (the core's work folder), routes
  std::string allow_group = "zorvikvpn";
  // Where the core it starts serves its control port: held by anyone else,
  // the app would read that program's answers as the tunnel's.
  std::string control_ip = "127.0.0.1";
  int control_port = 5433;
  std::chrono::milliseconds control_wait{3000};
  std::chrono::milliseconds stop_grace{5000};
  bool forward_core_output = true;
};

// The defaults beside the running program: the core and the route data next
// to it, the state in /var/lib/zorvik-service.
ServiceConfig DefaultConfig();

// The service runs the core as root: a program that another user could
// replace (not owned by root, or writable by group or others, itself or any
// folder above it) would hand that user root. Folders like /tmp (sticky,
// root-owned) are fine: others cannot rename what they do not own there.
Result<void> CheckOnlyRootCanChange(const std::string& path);

// Opens the program at path for running it as root: the file open is checked
// (root's, a regular file nobody else may write) and the path must still name
// it once its folders are known to be root's alone, so what runs is exactly
// what was checked even if the path changes later. The caller closes the fd.
Result<int> OpenTrustedProgram(const std::string& path);

struct Reply {
  int status = 200;
  std::string body;  // JSON
};

class Service {
 public:
  explicit Service(ServiceConfig cfg);
  ~Service();

  // Takes the state folder (one service per folder) and binds the listener
  // (never shared), then undoes what an earlier run left behind (its core,
  // routes, block, resolver configuration). A second service on the same
  // folder or port fails here, before it touches anything.
  Result<void> Listen();
  // Without serving: takes the state folder's lock and undoes what an earlier
  // run left behind, as Listen does. Fails while a service holds the folder
  // (it undoes all of that itself when it stops).
  Result<void> UndoLeftovers();
  // Serves until Shutdown().
  void Serve();
  // Stops serving, stops the core and removes the host routes. A block switch
  // the user turned on stays (only their stop lifts it, or the next start of
  // a service that finds it off). Safe to call from any thread, more than once.
  void Shutdown();

  // The actions behind the requests, after the request checks.
  Reply Start(const std::string& body);
  Reply Stop();
  Reply Status() const;
  // The crash logs' names (newest first), and one log's text.
  Reply Logs() const;
  Reply Log(const std::string& name) const;
  // The running (or last) core's recent lines, as a crash log would keep them.
  Reply RecentLog() const;

  CoreSupervisor& supervisor() { return *supervisor_; }
  RouteManager& routes() { return routes_; }
  KillSwitch& kill_switch() { return kill_switch_; }
  BlockSwitch& block_switch() { return block_; }
  CrashLogStore& crash_logs() { return crash_logs_; }
  const ServiceConfig& config() const { return cfg_; }

 private:
  HttpResponse Handle(const HttpRequest& req);
  // Waits until the core's control port listens; fails when another program
  // holds it.
  Result<void> CheckControlPort(pid_t core);
  // Puts back the host's resolver configuration that a core which did not
  // stop in order left pointed at its tunnel (nothing when there is none).
  void RestoreResolvConf();
  void UndoLeftoversLocked();

  ServiceConfig cfg_;
  CrashLogStore crash_logs_;
  RouteManager routes_;
  KillSwitch kill_switch_;
  BlockSwitch block_;
  std::atomic<bool> tun_core_{false};  // the running core holds the adapter
  std::unique_ptr<CoreSupervisor> supervisor_;
  StateLock lock_;
  bool owns_host_ = false;  // holds the lock (and the port, when serving): the host is its to change
  std::unique_ptr<HttpServer> http_;
  std::mutex op_mu_;  // one start or stop at a time
  std::once_flag shutdown_once_;
};

// {"error": text}
std::string ErrorBody(const std::string& text);

}  // namespace zv::service
