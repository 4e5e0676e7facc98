#pragma once
// The service's own HTTP/1.1 server. Its callers are other local users and web
// pages in their browsers, so it does little and bounds everything: the
// caller's uid is read from the kernel when the connection is accepted (while
// the caller's socket is still open: a closed socket has no owner), and a
// caller who may not run the VPN is answered 403 without ever holding a slot
// that an allowed user needs; each uid may hold only a few connections; a
// whole request must arrive within a deadline; one request per connection.
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/error.h"

namespace zv::service {

struct HttpRequest {
  std::string method, target, path;
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
  std::string body;
  uid_t uid = 0;  // the caller, from the kernel

  // The value of a header that occurs exactly once; nullopt when absent or repeated.
  std::optional<std::string> Header(std::string_view lower_name) const;
  std::size_t HeaderCount(std::string_view lower_name) const;
};

struct HttpResponse {
  HttpResponse() = default;
  HttpResponse(int s, std::string b, std::string type = "application/json")
      : status(s), body(std::move(b)), content_type(std::move(type)) {}
  int status = 200;
  std::string body;  // JSON, or text for HEAD-less errors
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;
};

// The head of a request (request line and headers, up to the blank line) read
// strictly: CR LF line ends, no obsolete line folding, header names of token
// characters, at most kMaxHeaders headers. On failure, the status to answer.
struct HeadParse {
  std::optional<HttpRequest> request;
  int status = 0;
  std::string error;
};
inline constexpr std::size_t kMaxHead = 8 * 1024;
inline constexpr std::size_t kMaxHeaders = 64;
HeadParse ParseRequestHead(std::string_view head);

// How long the body is, from the parsed head: the declared length, or the
// status and reason to refuse it (Transfer-Encoding, bad or repeated length,
// more than max_body).
struct BodyLength {
  std::size_t length = 0;
  int status = 0;
  std::string error;
};
BodyLength RequestBodyLength(const HttpRequest& head, std::size_t max_body);

std::string StatusText(int status);
// The bytes of a response; the connection is always closed after it.
std::string SerializeResponse(const HttpResponse& r, bool head_only);

class HttpServer {
 public:
  struct Options {
    std::string ip = "127.0.0.1";
    int port = 5413;
    std::size_t max_body = 64 * 1024;
    // A whole request, head and body, from an allowed caller.
    std::chrono::milliseconds request_deadline{5000};
    // How long a refused caller's request is read before the 403 goes out
    // (read at all so that closing does not reset the connection under it).
    std::chrono::milliseconds refusal_deadline{1000};
    int max_per_user = 4;
    int max_refusals = 16;  // refused callers' connections being answered at once
    int max_total = 64;
  };
  // The caller may run the VPN.
  using Allowed = std::function<bool(uid_t)>;
  using Handler = std::function<HttpResponse(const HttpRequest&)>;
  // Answers a caller who may not run the VPN (nullopt: one whose socket has no owner).
  using Refusal = std::function<HttpResponse(std::optional<uid_t>)>;

  HttpServer(Options o, Allowed allowed, Refusal refusal, Handler handler);
  ~HttpServer();

  // Binds without sharing the port: another listener there, of any user, is an error.
  Result<void> Bind();
  // Accepts until Stop(); returns once every connection has been answered.
  void Serve();
  void Stop();
  int Port() const { return port_; }

 private:
  void Accept(int fd);
  void Handle(int fd, std::optional<uid_t> uid, bool allowed);
  void Release(std::optional<uid_t> uid, bool allowed);

  Options opt_;
  Allowed allowed_;
  Refusal refusal_;
  Handler handler_;
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};  // Stop() wakes the accept loop through it
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<uid_t, int> per_user_;
  int refusals_ = 0, total_ = 0;
};

}  // namespace zv::service
