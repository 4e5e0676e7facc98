// bench_connect: N rounds of POST /start to the service, then, at once,
//  - the core's control port polled until it reads status 2, and
//  - a connection to the web server retried until the first byte of its reply
//    arrives (the address is reachable only through the adapter),
// then POST /stop. Prints the median and spread of each milestone.
//   bench_connect <body.json> <web ip> <web port> [rounds]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using Clock = std::chrono::steady_clock;

namespace {

// Starts the connect without blocking so the wait can be cut off after timeout_ms, then returns a
// blocking descriptor that the caller must close, or -1 if the attempt failed or ran out of time.
int Connect(const char* ip, int port, int timeout_ms) {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  ::inet_pton(AF_INET, ip, &a.sin_addr);
  int rc = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  // EINPROGRESS is the normal result for a non-blocking connect; any other error ends the attempt
  // here.
  if (rc != 0 && errno != EINPROGRESS) {
    ::close(s);
    return -1;
  }
  pollfd p{s, POLLOUT, 0};
  int err = 0;
  socklen_t len = sizeof err;
  // Writability only says that the attempt is over. SO_ERROR then tells a made connection (0) from
  // a refused or unreachable one.
  if (::poll(&p, 1, timeout_ms) != 1 || ::getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
    ::close(s);
    return -1;
  }
  // Back to blocking mode, so that the single write in Exchange waits for buffer space instead of
  // failing with EAGAIN.
  int flags = 0;
  ::ioctl(s, FIONBIO, &flags);
  return s;
}

// Sends req, reads until the peer closes (or the first byte when first_only).
std::string Exchange(const char* ip, int port, const std::string& req, bool first_only, int timeout_ms) {
  int s = Connect(ip, port, timeout_ms);
  // A failed connect gives the same empty string as a silent peer, and the pollers treat both as
  // "not up yet".
  if (s < 0) return {};
  (void)!::write(s, req.data(), req.size());
  std::string out;
  char buf[4096];
  for (;;) {
    pollfd p{s, POLLIN, 0};
    // The timeout covers each wait, not the whole exchange. When it expires, whatever has arrived
    // so far is still returned.
    if (::poll(&p, 1, timeout_ms) != 1) break;
    ssize_t n = ::read(s, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, std::size_t(n));
    if (first_only) break;
  }
  ::close(s);
  return out;
}

// Asks for "Connection: close" because Exchange reads until end of stream; on a connection kept
// open it would sit out the 10 s timeout after the reply.
std::string Post(const std::string& path, const std::string& body) {
  std::string req = "POST " + path +
                    " HTTP/1.1\r\nHost: 127.0.0.1:5413\r\nContent-Type: application/json\r\nConnection: close\r\n"
                    "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  return Exchange("127.0.0.1", 5413, req, false, 10000);
}

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct Series {
  const char* name;
  std::vector<double> v;
  void Print() {
    // Rounds that failed add no sample, so a series can be empty, and front() and back() need at
    // least one value.
    if (v.empty()) return;
    std::sort(v.begin(), v.end());
    // With an even count this takes the upper of the two middle values: of 4 sorted samples, v[2],
    // the third.
    std::printf("  %-34s median %7.1f ms   min %7.1f   max %7.1f   (n=%zu)\n", name, v[v.size() / 2], v.front(),
                v.back(), v.size());
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: bench_connect <body.json> <web ip> <web port> [rounds]\n");
    return 2;
  }
  std::ifstream f(argv[1]);
  std::stringstream ss;
  ss << f.rdbuf();
  const std::string body = ss.str();
  const char* web_ip = argv[2];
  const int web_port = std::atoi(argv[3]);
  const int rounds = argc > 4 ? std::atoi(argv[4]) : 20;
  const std::string get = "GET / HTTP/1.0\r\nHost: bench\r\n\r\n";

  Series reply{"POST /start -> 200", {}}, ctrl{"POST /start -> control port answers", {}},
      status2{"POST /start -> status 2", {}}, first{"POST /start -> first byte via adapter", {}};
  int failures = 0;
  for (int i = 0; i < rounds; ++i) {
    // All four milestones count from this instant, taken before the pollers start and the request
    // goes out.
    auto t0 = Clock::now();
    std::atomic<bool> done_status{false}, done_byte{false};
    // Each time point is written by one thread only and read after the joins, so these need no
    // atomics.
    Clock::time_point t_ctrl{}, t_status{}, t_byte{};
    // Checked between attempts only, so an exchange begun just before it can finish later.
    auto deadline = t0 + std::chrono::seconds(10);
    std::thread poll_status([&] {
      bool answered = false;
      while (Clock::now() < deadline) {
        auto r = Exchange("127.0.0.1", 5433, R"({"cmd":"status"})", false, 500);
        // The first reply of any content sets t_ctrl, before the status is looked at, so t_ctrl is
        // never later than t_status even when one reply sets both.
        if (!r.empty() && !answered) {
          answered = true;
          t_ctrl = Clock::now();
        }
        if (r.find("\"status\":2") != std::string::npos) {
          t_status = Clock::now();
          done_status = true;
          return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
    std::thread poll_byte([&] {
      while (Clock::now() < deadline) {
        auto r = Exchange(web_ip, web_port, get, true, 3000);
        if (!r.empty()) {
          t_byte = Clock::now();
          done_byte = true;
          return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
    // Sent while both pollers are already running, so a milestone can be reached before the
    // service has replied.
    auto r = Post("/start", body);
    // Taken before the joins, which may last until the pollers' deadline.
    auto t_reply = Clock::now();
    poll_status.join();
    poll_byte.join();
    // A round counts only when all three conditions hold, which keeps the four series at the same
    // number of samples.
    if (r.rfind("HTTP/1.1 200", 0) != 0 || !done_status || !done_byte) {
      ++failures;
      std::fprintf(stderr, "round %d failed: %s\n", i, r.substr(0, r.find("\r\n")).c_str());
    } else {
      reply.v.push_back(Ms(t_reply - t0));
      ctrl.v.push_back(Ms(t_ctrl - t0));
      status2.v.push_back(Ms(t_status - t0));
      first.v.push_back(Ms(t_byte - t0));
    }
    // Sent after failed rounds too, so that a half-started core does not carry over.
    Post("/stop", "");
    // The next round starts from a core that is gone.
    for (int k = 0; k < 500 && !Exchange("127.0.0.1", 5433, R"({"cmd":"status"})", false, 200).empty(); ++k)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::printf("connect bench: %d rounds, %d failed\n", rounds, failures);
  reply.Print();
  ctrl.Print();
  status2.Print();
  first.Print();
  return failures ? 1 : 0;
}
