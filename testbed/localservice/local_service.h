#pragma once
// Fake local VPN service plus the control port of the core it would start.
//
// HTTP: GET /status, POST /start (the start request's JSON body), POST /stop,
// GET /logs and /logs/<name> (the crash logs of a folder, as the real service
// serves them).
// The control port is chosen at start and listens only while the simulated
// core runs (between an accepted /start and the next /stop); otherwise
// nothing is bound there and a client sees its connection refused, as when
// no core runs. While running it
// answers {"cmd":"status"} with the core's status object and closes any
// other request without a reply, like the real core.
//
// Test hooks under /__testbed/: "mode" (POST, JSON: outcome "connect",
// "fail" or "stay", error, connect_ms, status_code, start_status,
// control_reply, control_silent, rate, log_dir), "requests" (GET: what the app sent),
// "control" (GET: port and request counts), "reset" (POST).

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace zv::testbed {

struct LocalServiceMode {
  // What the simulated core does after connect_ms of status 1 (connecting):
  // "connect" (status 2, counters grow), "fail" (status 5 with `error`),
  // "stay" (status 1 for ever).
  std::string outcome = "connect";
  int error = 0;
  int connectMs = 600;
  // Answer of GET /status and of POST /start.
  int statusCode = 200;
  int startStatus = 200;
  // Raw bytes sent in place of the status object (any request), if set.
  std::optional<std::string> controlReply;
  // Accept control connections and never answer.
  bool controlSilent = false;
  // Bytes per second counted in while connected (a quarter of it out).
  int64_t rate = 1 << 20;
  // The crash-log folder served by GET /logs and /logs/<name> (none: empty list).
  std::string logDir;
};

class LocalService {
 public:
  using Json = nlohmann::ordered_json;
  explicit LocalService(LocalServiceMode mode);
  ~LocalService();
  // Binds the control port (0: any) on `host`; false when it cannot.
  bool bindControl(const std::string& host, int port);
  int controlPort() const { return controlPort_; }
  httplib::Server& server() { return server_; }
  void stop();

 private:
  void routes();
  void startCore();
  void stopCore();
  Json statusObject();
  void controlLoop();
  void serveControl(int fd);

  std::mutex mu_;
  LocalServiceMode mode_;
  LocalServiceMode initial_;
  httplib::Server server_;
  std::string controlHost_;
  int controlPort_ = -1;
  int listenFd_ = -1;
  bool listening_ = false;
  bool running_ = false;
  std::chrono::steady_clock::time_point startedAt_;
  std::vector<Json> requests_;
  int statusRequests_ = 0;
  int otherRequests_ = 0;
  std::atomic<bool> quit_{false};
  std::thread control_;
};

}  // namespace zv::testbed
