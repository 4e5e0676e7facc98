/*
 * Imitates a local service that has an HTTP API and, while its core "runs", a separate TCP control
 * port speaking JSON. The start and stop requests open and close the control listener, and one
 * thread polls that listener and serves its connections in turn. bindControl has to come first,
 * because it fixes the port and starts the thread. The mode decides how both sides answer and can
 * be changed or reset over HTTP during a test. mu_ guards the state shared by the HTTP handlers
 * and the control thread.
 */
#include "local_service.h"

#include "util/crash_log_dir.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>

namespace zv::testbed {

using zv::CrashLogDir;
namespace {

using Clock = std::chrono::steady_clock;

// Returns a socket that is bound but not yet listening, or -1 on any failure; the caller must call
// listen and owns the descriptor. SO_REUSEADDR lets the same port be bound again while old
// connections linger in TIME_WAIT.
int makeSocket(const std::string& host, int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1 ||
      ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// The start request as the app sends it: members of the expected kinds.
bool validStartRequest(const nlohmann::ordered_json& j, std::string& why) {
  // The comma stores the reason and then yields false. A body that is not valid JSON arrives here
  // as a discarded value, which is no object either, so this line reports it too.
  if (!j.is_object()) return why = "body is not a JSON object", false;
  if (!j.contains("servers") || !j["servers"].is_array() || j["servers"].empty())
    return why = "servers must be a non-empty array", false;
  for (const auto& s : j["servers"])
    if (!s.is_string()) return why = "servers must hold texts", false;
  if (!j.contains("token") || !j["token"].is_string()) return why = "token must be a text", false;
  if (!j.contains("donotRoute") || !j["donotRoute"].is_array())
    return why = "donotRoute must be an array", false;
  if (!j.contains("settings") || !j["settings"].is_object())
    return why = "settings must be an object", false;
  if (!j.contains("is_debug") || !j["is_debug"].is_boolean())
    return why = "is_debug must be a boolean", false;
  // These two flags are optional: absent and null both pass.
  for (const char* flag : {"blockSwitch", "allowLan"})
    if (j.contains(flag) && !j[flag].is_null() && !j[flag].is_boolean())
      return why = std::string(flag) + " must be a boolean", false;
  return true;
}

}  // namespace

// initial_ keeps the starting mode so that a reset can undo later changes.
LocalService::LocalService(LocalServiceMode mode) : mode_(mode), initial_(mode) {
  // Limits request bodies to 1 MiB.
  server_.set_payload_max_length(1 << 20);
  routes();
}

// Destroying a std::thread that is still joinable ends the program, so the control thread must be
// joined here at the latest.
LocalService::~LocalService() { stop(); }

// Reserves the control port and starts the control thread; false means that the address could not
// be bound. Call it once, since assigning to a thread that is still joinable ends the program.
bool LocalService::bindControl(const std::string& host, int port) {
  int fd = makeSocket(host, port);
  if (fd < 0) return false;
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  controlHost_ = host;
  // Reads back the port the kernel chose for port 0, so that startCore opens the same one after
  // every stop.
  controlPort_ = ntohs(addr.sin_port);
  // Only the port is kept; the socket comes back when the core "starts".
  ::close(fd);
  // The thread only idles until startCore opens the listener.
  control_ = std::thread([this] { controlLoop(); });
  return true;
}

void LocalService::stop() {
  quit_ = true;
  // The join comes before the lock because the control thread takes mu_ itself; joining with it
  // held could deadlock. A second call finds no thread to join and no socket to close.
  if (control_.joinable()) control_.join();
  std::lock_guard lock(mu_);
  if (listenFd_ >= 0) ::close(listenFd_);
  listenFd_ = -1;
}

// The caller must hold mu_. Starting a core that already runs keeps its listener but resets the
// clock, so the connecting phase begins again.
void LocalService::startCore() {
  running_ = true;
  startedAt_ = Clock::now();
  if (listening_) return;
  // The port of a listener closed a moment ago may still be held while the
  // control thread lets go of it.
  for (int i = 0; i < 100 && listenFd_ < 0; ++i) {
    // Up to 100 tries 10 ms apart, so about one second in all, during which mu_ stays held.
    listenFd_ = makeSocket(controlHost_, controlPort_);
    if (listenFd_ < 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (listenFd_ >= 0 && ::listen(listenFd_, 16) == 0) listening_ = true;
}

// The caller must hold mu_. Without a listener only the flag changes.
void LocalService::stopCore() {
  running_ = false;
  if (!listening_) return;
  // No socket at all on the port: connections are refused, as when no core
  // runs. shutdown() wakes the control thread's wait on it.
  ::shutdown(listenFd_, SHUT_RDWR);
  ::close(listenFd_);
  listenFd_ = -1;
  listening_ = false;
}

// Derives the status from the time since startCore, so nothing has to be updated in the
// background. The caller must hold mu_.
LocalService::Json LocalService::statusObject() {
  int64_t ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - startedAt_).count();
  // The status stays 1 until connectMs has passed, and after that too when the outcome is neither
  // "connect" nor "fail".
  int status = 1;
  int error = 0;
  int64_t in = 0;
  if (ms >= mode_.connectMs) {
    if (mode_.outcome == "connect") {
      // Traffic grows with time at rate per second. With connectMs 1000 and rate 2000, 2500 ms
      // after the start gives 1500 * 2000 / 1000 = 3000 in and 750 out.
      status = 2;
      in = (ms - mode_.connectMs) * mode_.rate / 1000;
    } else if (mode_.outcome == "fail") {
      status = 5;
      error = mode_.error;
    }
  }
  Json j = Json::object();
  j["status"] = status;
  j["error"] = error;
  j["data_in"] = in;
  j["data_out"] = in / 4;
  return j;
}

// Serves one connection at a time until quit_ is set.
void LocalService::controlLoop() {
  while (!quit_) {
    int fd;
    {
      // The descriptor is copied under the lock, but the wait below runs without it, so HTTP
      // handlers are not held up.
      std::lock_guard lock(mu_);
      fd = listening_ ? listenFd_ : -1;
    }
    if (fd < 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      continue;
    }
    pollfd p{fd, POLLIN, 0};
    // The 50 ms limit bounds how long a set quit_ or a replaced listener goes unnoticed.
    if (::poll(&p, 1, 50) <= 0) continue;
    int conn = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    // After stopCore's shutdown the poll wakes and accept fails; the next pass then sees that
    // nothing is listening.
    if (conn < 0) continue;
    serveControl(conn);
    ::close(conn);
  }
}

// Reads one request, counts it and sends the reply the mode calls for. The caller closes the
// descriptor.
void LocalService::serveControl(int fd) {
  // One JSON value, read within 2 s.
  std::string in;
  Json request;
  auto deadline = Clock::now() + std::chrono::seconds(2);
  // There is no length or end mark, so the whole buffer is parsed again after each read until it
  // forms a complete value. {"cmd":"sta is discarded, and once tus"} has arrived the parse
  // succeeds. Input stops at about 64 KiB.
  while (Clock::now() < deadline && in.size() < 65536) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    char buf[4096];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    in.append(buf, static_cast<size_t>(n));
    request = Json::parse(in, nullptr, false);
    if (!request.is_discarded()) break;
  }
  std::string reply;
  bool silent = false;
  {
    std::lock_guard lock(mu_);
    std::string cmd;
    if (request.is_object()) {
      for (auto it = request.begin(); it != request.end(); ++it) {
        // The key matches in any case, so "CMD" works too, but its value is compared exactly. If
        // several keys match, the last one wins.
        if (lower(it.key()) == "cmd" && it.value().is_string()) cmd = it.value().get<std::string>();
      }
    }
    // Input that is incomplete or not an object leaves cmd empty and counts as another request.
    if (cmd == "status") {
      ++statusRequests_;
    } else {
      ++otherRequests_;
    }
    // Everything needed from the mode is copied under the lock, so the slow sending or holding
    // below does not block the HTTP side.
    silent = mode_.controlSilent;
    // A fixed reply goes out for any command, unchanged, and need not be JSON. Without one, a
    // command other than status gets no bytes, only the close.
    if (mode_.controlReply) {
      reply = *mode_.controlReply;
    } else if (cmd == "status") {
      reply = statusObject().dump();
    }
  }
  // 100 waits of 50 ms make about 5 s, cut short by quit_. The same thread accepts connections, so
  // no other one is served meanwhile.
  if (silent) {
    // Holds the connection open past any sane read bound, then lets go.
    for (int i = 0; i < 100 && !quit_; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return;
  }
  size_t sent = 0;
  while (sent < reply.size()) {
    // send may take only part of the reply. MSG_NOSIGNAL turns a peer that has gone away into an
    // error instead of a SIGPIPE that would end the process.
    ssize_t n = ::send(fd, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) {
      pollfd p{fd, POLLOUT, 0};
      // The connection is non-blocking, so a full send buffer shows up as EAGAIN; wait up to 1 s
      // for room. Any other failure drops the rest.
      if (n < 0 && errno == EAGAIN && ::poll(&p, 1, 1000) > 0) continue;
      break;
    }
    sent += static_cast<size_t>(n);
  }
}

// Registers the handlers once, from the constructor. They outlive this call, so they copy the two
// helper lambdas; they also hold this, so the object must stay where it is.
void LocalService::routes() {
  auto& s = server_;
  // Logs a request for the tests to read back; the caller must hold mu_. An empty body is logged
  // as null, and one that is not JSON as its raw text.
  auto record = [this](const httplib::Request& req) {
    Json body = req.body.empty() ? Json() : Json::parse(req.body, nullptr, false);
    if (body.is_discarded()) body = req.body;
    requests_.push_back(Json{{"method", req.method}, {"path", req.path}, {"body", body}});
    // Keeps the newest 500 entries by dropping the oldest.
    if (requests_.size() > 500) requests_.erase(requests_.begin());
  };
  auto json = [](httplib::Response& res, const Json& body, int status = 200) {
    res.status = status;
    res.set_content(body.dump(), "application/json");
  };

  s.Get("/status", [this, record, json](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu_);
    record(req);
    // The mode changes only the HTTP status; the body still reports the true running state.
    json(res, Json{{"running", running_}}, mode_.statusCode);
  });
  s.Post("/start", [this, record, json](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu_);
    record(req);
    // A scripted refusal comes before validation, so it hits correct requests too. The request has
    // been logged by then.
    if (mode_.startStatus != 200) return json(res, Json{{"error", "refused"}}, mode_.startStatus);
    std::string why;
    if (!validStartRequest(Json::parse(req.body, nullptr, false), why)) {
      return json(res, Json{{"error", why}}, 400);
    }
    startCore();
    json(res, Json{{"ok", true}});
  });
  s.Post("/stop", [this, record, json](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu_);
    record(req);
    stopCore();
    json(res, Json{{"ok", true}});
  });

  s.Get("/logs", [this, record, json](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu_);
    record(req);
    // Without a log directory the list is empty, not an error.
    json(res, Json(mode_.logDir.empty() ? std::vector<std::string>{} : CrashLogDir(mode_.logDir).List()));
  });
  // The pattern takes a single path segment as the log name. An unset directory and a name that
  // yields no text both end in 404.
  s.Get(R"(/logs/([^/]+))", [this, record, json](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu_);
    record(req);
    auto text = mode_.logDir.empty() ? std::nullopt : CrashLogDir(mode_.logDir).Read(req.matches[1].str());
    if (!text) return json(res, Json{{"error", "no such crash log"}}, 404);
    res.set_content(*text, "text/plain; charset=utf-8");
  });

  // The __testbed handlers do not call record, so the log holds only calls to the routes above.
  s.Post("/__testbed/mode", [this, json](const httplib::Request& req, httplib::Response& res) {
    Json j = Json::parse(req.body, nullptr, false);
    if (!j.is_object()) return json(res, Json{{"error", "need a JSON object"}}, 400);
    std::lock_guard lock(mu_);
    // Each field falls back to its current value, so a request may change just some of them.
    mode_.outcome = j.value("outcome", mode_.outcome);
    mode_.error = j.value("error", mode_.error);
    mode_.connectMs = j.value("connect_ms", mode_.connectMs);
    mode_.statusCode = j.value("status_code", mode_.statusCode);
    mode_.startStatus = j.value("start_status", mode_.startStatus);
    mode_.controlSilent = j.value("control_silent", mode_.controlSilent);
    mode_.rate = j.value("rate", mode_.rate);
    mode_.logDir = j.value("log_dir", mode_.logDir);
    // Three cases: absent keeps the current reply, a string replaces it, and anything else, such
    // as null, clears it.
    if (j.contains("control_reply")) {
      if (j["control_reply"].is_string())
        mode_.controlReply = j["control_reply"].get<std::string>();
      else
        mode_.controlReply.reset();
    }
    // Starts the core without a start request or its checks. It runs last, so the new settings
    // already apply.
    if (j.value("run", false)) startCore();
    json(res, Json{{"ok", true}});
  });
  s.Get("/__testbed/requests", [this, json](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lock(mu_);
    json(res, Json(requests_));
  });
  s.Get("/__testbed/control", [this, json](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lock(mu_);
    json(res, Json{{"port", controlPort_},
                   {"listening", listening_},
                   {"status_requests", statusRequests_},
                   {"other_requests", otherRequests_}});
  });
  s.Post("/__testbed/reset", [this, json](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lock(mu_);
    requests_.clear();
    statusRequests_ = 0;
    otherRequests_ = 0;
    // The starting mode returns and the core stops, but the control port is kept, so the next
    // start opens the same one.
    mode_ = initial_;
    stopCore();
    json(res, Json{{"ok", true}});
  });
}

}  // namespace zv::testbed
