/*
 * A small HTTP server that answers one request per connection, each on its own detached thread.
 * Serve accepts, Accept finds the caller's uid and applies the connection limits, and Handle
 * reads, parses and answers before Release gives the slot back. The counters under mu_ tie these
 * together: Serve and the destructor wait for total_ to reach zero, since the threads use the
 * server object. Bind must succeed before Serve, and Stop may come from another thread. The
 * parsing functions touch no socket and report failure as a status to answer.
 */
#include "service/http.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>
#include <thread>

#include "log/log.h"
#include "util/socket_owner.h"

namespace zv::service {

namespace {

using Clock = std::chrono::steady_clock;

bool IsTokenChar(unsigned char c) {
  if (std::isalnum(c)) return true;
  // strchr also finds the terminating zero of its string, so a zero byte has to be ruled out
  // separately.
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != 0;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return out;
}

HeadParse Bad(int status, std::string why) {
  HeadParse p;
  p.status = status;
  p.error = std::move(why);
  return p;
}

std::string ErrorJson(const std::string& why) { return nlohmann::json{{"error", why}}.dump(); }

// Rounds down, so less than a millisecond left counts as expired. Never negative, which poll would
// take as waiting forever.
int RemainingMs(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : int(std::min<long long>(left, 60000));
}

// Waits for fd to become ready for `events` until the deadline.
bool WaitFor(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    int ms = RemainingMs(deadline);
    if (ms == 0) return false;
    pollfd p{fd, events, 0};
    int r = ::poll(&p, 1, ms);
    if (r < 0 && errno == EINTR) continue;
    // Hang-up and error also count as ready; the send or recv that follows then reports them.
    return r > 0;
  }
}

void WriteAll(int fd, std::string_view data, Clock::time_point deadline) {
  while (!data.empty()) {
    // The socket itself is in blocking mode, so MSG_DONTWAIT is what lets a full send buffer lead
    // to WaitFor and its deadline. MSG_NOSIGNAL turns a closed peer into an error in place of
    // SIGPIPE.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      data.remove_prefix(std::size_t(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && WaitFor(fd, POLLOUT, deadline)) continue;
    return;
  }
}

// Reads into buf until `done(buf)` or the deadline; false on timeout, close or error.
template <typename Done>
bool ReadUntil(int fd, std::string& buf, std::size_t limit, Clock::time_point deadline, Done done) {
  char chunk[4096];
  // The test comes before the limit, so a buffer that is complete at exactly the limit still
  // succeeds, and one complete from the start needs no read.
  while (!done(buf)) {
    if (buf.size() >= limit) return false;
    if (!WaitFor(fd, POLLIN, deadline)) return false;
    // Never asks for more than the room left, so buf cannot grow past limit; the check above keeps
    // that room above zero.
    ssize_t n = ::recv(fd, chunk, std::min(sizeof chunk, limit - buf.size()), MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n <= 0) return false;
    buf.append(chunk, std::size_t(n));
  }
  return true;
}

}  // namespace

std::optional<std::string> HttpRequest::Header(std::string_view name) const {
  std::optional<std::string> v;
  for (const auto& [k, val] : headers) {
    if (k != name) continue;
    // A repeated header looks the same as an absent one here; callers who must tell them apart use
    // HeaderCount. The name is compared as it is, so it must be given in lower case.
    if (v) return std::nullopt;
    v = val;
  }
  return v;
}

std::size_t HttpRequest::HeaderCount(std::string_view name) const {
  return std::size_t(std::count_if(headers.begin(), headers.end(), [&](const auto& h) { return h.first == name; }));
}

HeadParse ParseRequestHead(std::string_view head) {
  if (head.size() > kMaxHead) return Bad(431, "request head too large");
  auto end = head.find("\r\n\r\n");
  if (end == std::string_view::npos) return Bad(400, "request head not complete");
  head = head.substr(0, end + 2);  // each line keeps its CR LF
  // Only CR LF ends a line. A lone CR or LF stays inside the line and is refused by the character
  // checks below.
  auto next_line = [&head](std::string_view& line) {
    auto eol = head.find("\r\n");
    if (eol == std::string_view::npos) return false;
    line = head.substr(0, eol);
    head.remove_prefix(eol + 2);
    return true;
  };
  std::string_view line;
  if (!next_line(line)) return Bad(400, "no request line");
  HttpRequest req;
  auto sp1 = line.find(' ');
  // Exactly two spaces are allowed: "GET / HTTP/1.1" passes, while a doubled space makes a third
  // and is refused.
  auto sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos)
    return Bad(400, "bad request line");
  std::string_view method = line.substr(0, sp1), target = line.substr(sp1 + 1, sp2 - sp1 - 1),
                   version = line.substr(sp2 + 1);
  if (method.empty() || method.size() > 16 ||
      !std::all_of(method.begin(), method.end(), [](unsigned char c) { return c >= 'A' && c <= 'Z'; }))
    return Bad(400, "bad method");
  // Only targets that start with a slash are taken, so a full URL or "*" is refused, as are
  // spaces, control characters and bytes beyond ASCII.
  if (target.empty() || target[0] != '/' || target.size() > 1024 ||
      !std::all_of(target.begin(), target.end(), [](unsigned char c) { return c > 0x20 && c < 0x7f; }))
    return Bad(400, "bad request target");
  if (version != "HTTP/1.1" && version != "HTTP/1.0") return Bad(505, "HTTP version not supported");
  req.method = std::string(method);
  req.target = std::string(target);
  // Without a '?' find gives npos and the whole target is the path; "/a?b=1" gives "/a".
  req.path = req.target.substr(0, req.target.find('?'));
  while (next_line(line)) {
    if (line.empty()) break;
    if (req.headers.size() >= kMaxHeaders) return Bad(431, "too many headers");
    if (line[0] == ' ' || line[0] == '\t') return Bad(400, "folded header");
    auto colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return Bad(400, "bad header");
    std::string_view name = line.substr(0, colon), value = line.substr(colon + 1);
    // A space is no token character, so "host : x" is refused and not trimmed into a valid name.
    if (!std::all_of(name.begin(), name.end(), [](unsigned char c) { return IsTokenChar(c); }))
      return Bad(400, "bad header name");
    if (!std::all_of(value.begin(), value.end(), [](unsigned char c) { return c == '\t' || (c >= 0x20 && c != 0x7f); }))
      return Bad(400, "bad header value");
    auto first = value.find_first_not_of(" \t");
    value = first == std::string_view::npos ? std::string_view() : value.substr(first);
    // For " a b " the front cut leaves "a b ", whose last other character is at 2, so 3 characters
    // stay. For a blank value npos + 1 wraps to 0 and the value is empty.
    value = value.substr(0, value.find_last_not_of(" \t") + 1);
    req.headers.emplace_back(Lower(name), std::string(value));
  }
  HeadParse p;
  p.request = std::move(req);
  return p;
}

BodyLength RequestBodyLength(const HttpRequest& head, std::size_t max_body) {
  BodyLength b;
  // One length, stated once: two readings of where a body ends are how
  // requests are smuggled past checks.
  if (head.HeaderCount("transfer-encoding") > 0) {
    b.status = head.HeaderCount("content-length") > 0 ? 400 : 411;
    b.error = b.status == 400 ? "both Transfer-Encoding and Content-Length" : "send the body with Content-Length";
    return b;
  }
  const std::size_t n = head.HeaderCount("content-length");
  // No declared length means no body: length and status both stay 0.
  if (n == 0) return b;
  auto cl = head.Header("content-length");
  // Digits only, so signs and lists such as "5, 5" fail. At most 18 digits always fit in 64 bits,
  // so stoull below cannot throw.
  if (n > 1 || !cl || cl->empty() || cl->size() > 18 || cl->find_first_not_of("0123456789") != std::string::npos) {
    b.status = 400;
    b.error = "bad Content-Length";
    return b;
  }
  const unsigned long long len = std::stoull(*cl);
  if (len > max_body) {
    b.status = 413;
    b.error = "body larger than " + std::to_string(max_body / 1024) + " KiB";
    return b;
  }
  b.length = std::size_t(len);
  return b;
}

std::string StatusText(int s) {
  switch (s) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 411: return "Length Required";
    case 413: return "Payload Too Large";
    case 415: return "Unsupported Media Type";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    case 505: return "HTTP Version Not Supported";
    default: return "Status";
  }
}

std::string SerializeResponse(const HttpResponse& r, bool head_only) {
  std::string out = "HTTP/1.1 " + std::to_string(r.status) + " " + StatusText(r.status) + "\r\n";
  out += "Content-Type: " + r.content_type + "\r\n";
  // Gives the size of the body even when head_only leaves it out, so HEAD reports the same length
  // as GET would.
  out += "Content-Length: " + std::to_string(r.body.size()) + "\r\n";
  for (const auto& [k, v] : r.headers) out += k + ": " + v + "\r\n";
  out += "Connection: close\r\n\r\n";
  if (!head_only) out += r.body;
  return out;
}

HttpServer::HttpServer(Options o, Allowed allowed, Refusal refusal, Handler handler)
    : opt_(std::move(o)), allowed_(std::move(allowed)), refusal_(std::move(refusal)), handler_(std::move(handler)) {}

HttpServer::~HttpServer() {
  Stop();
  std::unique_lock lk(mu_);
  // The connection threads are detached and hold this, so the object must outlive them. A Serve
  // running on another thread must have returned before destruction too.
  cv_.wait(lk, [this] { return total_ == 0; });
  lk.unlock();
  // Still open only if Serve never ran its course; Serve closes it and sets it to -1.
  if (listen_fd_ >= 0) ::close(listen_fd_);
  for (int fd : wake_)
    if (fd >= 0) ::close(fd);
}

Result<void> HttpServer::Bind() {
  in_addr a{};
  if (::inet_pton(AF_INET, opt_.ip.c_str(), &a) != 1) return Err("not an IPv4 address: " + opt_.ip);
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Err(std::string("socket: ") + std::strerror(errno));
  // Address reuse only lets a restarted service bind beside its old
  // connections' time-wait entries; on Linux it never lets two sockets listen
  // on one port. Port reuse, which would, is never set.
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr = a;
  sa.sin_port = htons(uint16_t(opt_.port));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 128) != 0) {
    // Saved first, because close may change errno.
    int e = errno;
    ::close(fd);
    return Err("cannot listen on " + opt_.ip + ":" + std::to_string(opt_.port) + ": " + std::strerror(e));
  }
  socklen_t sl = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &sl);
  // Read back from the kernel, so that with port 0 in the options Port() tells which one was
  // chosen.
  port_ = ntohs(sa.sin_port);
  if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
    ::close(fd);
    return Err(std::string("pipe: ") + std::strerror(errno));
  }
  // Set only once everything has worked: after a failed Bind it is still -1 and Serve returns at
  // once.
  listen_fd_ = fd;
  return {};
}

void HttpServer::Serve() {
  if (listen_fd_ < 0) return;
  while (!stopping_.load()) {
    pollfd p[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    int r = ::poll(p, 2, -1);
    if (r < 0 && errno == EINTR) continue;
    // The wake byte is never read out, so the pipe stays readable and a stop cannot be missed.
    if (r < 0 || (p[1].revents & POLLIN)) break;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        // Out of descriptors: the waiting connections stay queued until
        // some are answered; spinning on them would only burn the CPU.
        log::Warn("service: accept: {}", std::strerror(errno));
        // Polls only the wake pipe, so the pause lasts at most 100 ms and Stop ends it early.
        pollfd w{wake_[0], POLLIN, 0};
        ::poll(&w, 1, 100);
      }
      continue;
    }
    Accept(fd);
  }
  ::close(listen_fd_);
  // The listener is closed before the wait, so no new connection arrives while the last ones are
  // being answered.
  listen_fd_ = -1;
  std::unique_lock lk(mu_);
  cv_.wait(lk, [this] { return total_ == 0; });
}

void HttpServer::Stop() {
  // Only the first call writes; one byte always fits in the empty pipe. Before Bind there is no
  // pipe, but the flag alone keeps Serve from accepting.
  if (stopping_.exchange(true)) return;
  if (wake_[1] >= 0) (void)!::write(wake_[1], "x", 1);
}

void HttpServer::Accept(int fd) {
  // Looked up now, while the caller's socket is open; a caller that has
  // already closed has no owner, and is refused.
  std::optional<uid_t> uid;
  if (auto owner = PeerOwner(fd)) uid = uid_t(owner->uid);
  // Asked before mu_ is taken, so a slow check does not hold up threads that are releasing their
  // slots.
  const bool allowed = uid && allowed_(*uid);
  {
    std::lock_guard lk(mu_);
    // A connection over a limit is closed without an answer. With the defaults, a user's fifth
    // open connection is dropped, and refused callers can hold at most 16 of the 64 slots, leaving
    // 48 for allowed ones.
    const bool full = total_ >= opt_.max_total || (uid && per_user_[*uid] >= opt_.max_per_user) ||
                      (!allowed && refusals_ >= opt_.max_refusals);
    if (full) {
      // Looking a uid up with [] creates an entry of 0; it is removed so that the map holds only
      // uids with open connections.
      if (uid && per_user_[*uid] == 0) per_user_.erase(*uid);
      ::close(fd);
      return;
    }
    // Counted before the thread starts, so a wait for total_ to reach zero cannot overlook it.
    ++total_;
    if (uid) ++per_user_[*uid];
    if (!allowed) ++refusals_;
  }
  std::thread([this, fd, uid, allowed] {
    Handle(fd, uid, allowed);
    ::close(fd);
    // Must be the thread's last use of the server: once total_ is 0 the destructor may go on and
    // free it.
    Release(uid, allowed);
  }).detach();
}

void HttpServer::Release(std::optional<uid_t> uid, bool allowed) {
  std::lock_guard lk(mu_);
  --total_;
  if (uid && --per_user_[*uid] <= 0) per_user_.erase(*uid);
  if (!allowed) --refusals_;
  // Notified with the lock held: a waiter cannot proceed, and destroy cv_, until this call is over
  // and the lock released.
  cv_.notify_all();
}

void HttpServer::Handle(int fd, std::optional<uid_t> uid, bool allowed) {
  const auto deadline = Clock::now() + (allowed ? opt_.request_deadline : opt_.refusal_deadline);
  // Both deadlines count from the start of the connection. A refused caller gets the short one for
  // reading but the full one for taking the answer.
  const auto write_deadline = Clock::now() + opt_.request_deadline;
  auto head_done = [](const std::string& b) { return b.find("\r\n\r\n") != std::string::npos; };
  std::string buf;
  const bool whole_head = ReadUntil(fd, buf, kMaxHead, deadline, head_done);
  auto respond = [&](const HttpResponse& r, bool head_only) {
    WriteAll(fd, SerializeResponse(r, head_only), write_deadline);
    ::shutdown(fd, SHUT_WR);
  };
  // Decided before the request is looked at, so a refused caller gets the refusal even if its head
  // is broken or incomplete, and never reaches the parser or handler_.
  if (!allowed) {
    auto r = refusal_(uid);
    respond(r, false);
    return;
  }
  if (!whole_head) {
    // Nobody is waiting for an answer to a request that never ended, unless
    // it was too long.
    if (buf.size() >= kMaxHead) respond({431, ErrorJson("request head too large")}, false);
    else if (!buf.empty()) respond({408, ErrorJson("request not complete in time")}, false);
    return;
  }
  const std::size_t head_len = buf.find("\r\n\r\n") + 4;
  auto parsed = ParseRequestHead(std::string_view(buf).substr(0, head_len));
  if (!parsed.request) return respond({parsed.status, ErrorJson(parsed.error)}, false);
  HttpRequest req = std::move(*parsed.request);
  // Accept sets allowed only when there is a uid, so it is present here.
  req.uid = *uid;
  const bool head_only = req.method == "HEAD";
  auto len = RequestBodyLength(req, opt_.max_body);
  if (len.status) return respond({len.status, ErrorJson(len.error)}, head_only);
  // Reading the head may have brought part of the body along. With a length of 100 and 30 bytes
  // here, ReadUntil fetches the other 70, still under the deadline that began with the head.
  std::string body = buf.substr(head_len);
  if (body.size() < len.length &&
      !ReadUntil(fd, body, len.length, deadline, [&](const std::string& b) { return b.size() >= len.length; }))
    return respond({408, ErrorJson("request body not complete in time")}, head_only);
  body.resize(len.length);  // bytes after the body: a second request, never served
  req.body = std::move(body);
  respond(handler_(req), head_only);
}

}  // namespace zv::service
