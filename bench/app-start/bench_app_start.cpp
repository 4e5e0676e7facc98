// bench_app_start [--runs N] [--platform xvfb|offscreen] [--settle-ms MS] [--bin DIR]
//                 [--peer PROGRAM]
//
// Starts zorvik-backend and zorvik-doh on 127.0.0.1, signs the demo account
// in once and stores its session where the app keeps it (the preferences
// file, cookie_store=prefs), then launches the real zorvikvpn N times (cold
// process each time) under a private Xvfb display or the offscreen platform.
// Per run: the time from fork to the app's line "main window shown after N ms"
// (printed when ZORVIKVPN_STARTUP_REPORT is set), the app's own figure
// (from main()), and the peak RSS (VmHWM while it runs, and ru_maxrss from
// wait4 after it is stopped). Prints each run, then median/min/max, the same
// for the peer (bench_app_start_peer: a bare Material window, no backend)
// started the same way, and the ratio of the two.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QSettings>
#include <QString>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Child {
  pid_t pid = -1;
  int out = -1;  // its standard output
  std::string buffered;
};

// Forks and runs `argv` with extra environment entries; its standard output
// comes back through a pipe, its standard error goes to `errFile`.
Child spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
            const std::string& errFile) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return {};
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], 1);
    int err = open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (err >= 0) dup2(err, 2);
    for (const auto& e : env) putenv(strdup(e.c_str()));
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  close(fds[1]);
  return Child{pid, fds[0], {}};
}

// The next line of the child's output, waiting at most until `deadline`.
std::optional<std::string> readLine(Child& c, Clock::time_point deadline) {
  for (;;) {
    auto nl = c.buffered.find('\n');
    if (nl != std::string::npos) {
      std::string line = c.buffered.substr(0, nl);
      c.buffered.erase(0, nl + 1);
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{c.out, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[4096];
    ssize_t n = read(c.out, buf, sizeof buf);
    if (n <= 0) return std::nullopt;
    c.buffered.append(buf, static_cast<size_t>(n));
  }
}

void stop(Child& c, rusage* usage = nullptr) {
  if (c.pid <= 0) return;
  kill(c.pid, SIGTERM);
  int status = 0;
  rusage ru{};
  for (int i = 0; i < 50; ++i) {  // 5 s, then kill
    if (wait4(c.pid, &status, WNOHANG, &ru) == c.pid) goto reaped;
    usleep(100000);
  }
  kill(c.pid, SIGKILL);
  wait4(c.pid, &status, 0, &ru);
reaped:
  if (usage) *usage = ru;
  if (c.out >= 0) close(c.out);
  c = Child{};
}

// "... listening on 127.0.0.1:PORT" -> PORT.
int startFake(Child& c, const std::vector<std::string>& argv, const std::string& err) {
  c = spawn(argv, {}, err);
  auto line = readLine(c, Clock::now() + std::chrono::seconds(10));
  if (!line) return -1;
  auto colon = line->rfind(':');
  return colon == std::string::npos ? -1 : std::atoi(line->c_str() + colon + 1);
}

long statusKiB(pid_t pid, const char* field) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + strlen(field));
  }
  return -1;
}

// Signs the demo account in with one HTTP/1.1 request; its Set-Cookie value.
std::string demoCookie(int port) {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(s);
    return {};
  }
  std::string body = R"({"email":"demo@zorvik.test","password":"demo123456"})";
  std::string req =
      "POST /api/v1/login HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
      "Content-Type: application/json\r\nContent-Length: " +
      std::to_string(body.size()) + "\r\n\r\n" + body;
  (void)!write(s, req.data(), req.size());
  std::string reply;
  char buf[4096];
  ssize_t n;
  while ((n = read(s, buf, sizeof buf)) > 0) reply.append(buf, static_cast<size_t>(n));
  close(s);
  std::istringstream in(reply);
  std::string line;
  while (std::getline(in, line) && line != "\r") {
    if (strncasecmp(line.c_str(), "Set-Cookie:", 11) == 0) {
      std::string v = line.substr(11);
      v.erase(0, v.find_first_not_of(' '));
      if (!v.empty() && v.back() == '\r') v.pop_back();
      return v;
    }
  }
  return {};
}

template <typename T>
void summary(const char* what, std::vector<T> v, const char* unit) {
  if (v.empty()) return;
  std::sort(v.begin(), v.end());
  double median = v.size() % 2 ? double(v[v.size() / 2])
                               : (double(v[v.size() / 2 - 1]) + double(v[v.size() / 2])) / 2;
  std::printf("%-30s median %8.1f  min %8.1f  max %8.1f %s\n", what, median, double(v.front()),
              double(v.back()), unit);
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

struct Figures {
  std::vector<double> outside, inside;
  std::vector<long> hwm, maxrss;
  void print() const {
    summary("  cold start to main window", outside, "ms");
    summary("    of which in main()", inside, "ms");
    summary("  peak RSS (VmHWM)", std::vector<double>(hwm.begin(), hwm.end()), "KiB");
    summary("  peak RSS (ru_maxrss)", std::vector<double>(maxrss.begin(), maxrss.end()), "KiB");
  }
};

// Runs `argv` `runs` times, each a fresh process, until its "main window
// shown after" line, lets it settle, reads its peak memory and stops it.
Figures measure(const std::vector<std::string>& argv, const std::vector<std::string>& env, int runs,
                int settleMs, const std::string& dir) {
  Figures f;
  for (int r = 0; r < runs; ++r) {
    auto t0 = Clock::now();
    Child app = spawn(argv, env, dir + "/app.err");
    std::optional<long> appMs;
    double elapsed = 0;
    while (auto line = readLine(app, t0 + std::chrono::seconds(60))) {
      const char* tag = "main window shown after ";
      if (line->rfind(tag, 0) == 0) {
        elapsed = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        appMs = std::atol(line->c_str() + strlen(tag));
        break;
      }
    }
    if (!appMs) {
      std::fprintf(stderr, "run %d: no main window within 60 s (see %s/app.err)\n", r + 1,
                   dir.c_str());
      stop(app);
      continue;
    }
    // Let the work that follows the first frame (device configuration,
    // rendering the transition) run before reading the peak.
    auto settleEnd = Clock::now() + std::chrono::milliseconds(settleMs);
    while (readLine(app, settleEnd)) {
    }
    long peak = statusKiB(app.pid, "VmHWM:");
    rusage ru{};
    stop(app, &ru);
    f.outside.push_back(elapsed);
    f.inside.push_back(double(*appMs));
    f.hwm.push_back(peak);
    f.maxrss.push_back(ru.ru_maxrss);
    std::printf(
        "run %d: shown after %7.1f ms (own count from main(): %ld ms), "
        "VmHWM %ld KiB, ru_maxrss %ld KiB\n",
        r + 1, elapsed, *appMs, peak, ru.ru_maxrss);
    std::fflush(stdout);
  }
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 5, settleMs = 1500;
  std::string platform = "xvfb", bin = ZV_BIN_DIR, peerBin = ZV_PEER_BIN;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&] { return i + 1 < argc ? std::string(argv[++i]) : std::string(); };
    if (a == "--runs") {
      runs = std::max(1, std::atoi(next().c_str()));
    } else if (a == "--platform") {
      platform = next();
    } else if (a == "--settle-ms") {
      settleMs = std::max(0, std::atoi(next().c_str()));
    } else if (a == "--bin") {
      bin = next();
    } else if (a == "--peer") {
      peerBin = next();
    } else {
      std::fprintf(stderr,
                   "usage: bench_app_start [--runs N] [--platform xvfb|offscreen] "
                   "[--settle-ms MS] [--bin DIR] [--peer PROGRAM]\n");
      return 2;
    }
  }
  signal(SIGPIPE, SIG_IGN);

  char dirTemplate[] = "/tmp/zv-app-start.XXXXXX";
  if (!mkdtemp(dirTemplate)) return 1;
  const std::string dir = dirTemplate;

  Child backend, doh, xvfb;
  int backendPort =
      startFake(backend, {bin + "/zorvik-backend", "--port", "0"}, dir + "/backend.err");
  int dohPort =
      startFake(doh, {bin + "/zorvik-doh", "--record", "api.zorvik.test", "1", "127.0.0.1"},
                dir + "/doh.err");
  auto cleanup = [&] {
    stop(backend);
    stop(doh);
    stop(xvfb);
    std::string rm = "rm -rf '" + dir + "'";
    (void)!std::system(rm.c_str());
  };
  if (backendPort <= 0 || dohPort <= 0) {
    std::fprintf(stderr, "bench_app_start: the fakes did not start (binaries in %s?)\n",
                 bin.c_str());
    cleanup();
    return 1;
  }
  std::string cookie = demoCookie(backendPort);
  if (cookie.empty()) {
    std::fprintf(stderr, "bench_app_start: the demo sign-in gave no cookie\n");
    cleanup();
    return 1;
  }

  // Deployment settings and the preferences with the stored session.
  {
    std::ofstream conf(dir + "/zorvikvpn.conf");
    conf << "[discovery]\nfallback_endpoints=http://api.zorvik.test:" << backendPort
         << "\nresolvers=http://127.0.0.1:" << dohPort
         << "\n[credential]\naes_key=ZvDemoKey0123456\nmd5_salt=zv-demo-s\n"
            "[app]\nprefs_file=prefs.ini\ncookie_store=prefs\n";
  }
  {
    QSettings prefs(QString::fromStdString(dir + "/prefs.ini"), QSettings::IniFormat);
    prefs.setValue("cookie", QString::fromStdString(cookie));
    prefs.sync();
  }

  std::vector<std::string> env{"ZORVIKVPN_STARTUP_REPORT=1"};
  if (platform == "xvfb") {
    // A private display; Xvfb writes its number to the pipe when ready.
    xvfb = spawn(
        {"/usr/bin/Xvfb", "-displayfd", "1", "-screen", "0", "1280x1024x24", "-nolisten", "tcp"},
        {}, dir + "/xvfb.err");
    auto display = readLine(xvfb, Clock::now() + std::chrono::seconds(10));
    if (!display) {
      std::fprintf(stderr, "bench_app_start: Xvfb did not start\n");
      cleanup();
      return 1;
    }
    env.push_back("DISPLAY=:" + *display);
    env.push_back("QT_QPA_PLATFORM=xcb");
  } else {
    env.push_back("QT_QPA_PLATFORM=offscreen");
  }

  std::printf(
      "bench_app_start: %d cold starts of zorvikvpn (%s), signed in, backend on "
      "127.0.0.1:%d\n",
      runs, platform.c_str(), backendPort);
  Figures app = measure({bin + "/zorvikvpn", "--settings", dir + "/zorvikvpn.conf"}, env, runs,
                        settleMs, dir);
  std::printf("peer: %d cold starts of a bare Material ApplicationWindow (bench_app_start_peer)\n",
              runs);
  Figures peer = measure({peerBin}, env, runs, settleMs, dir);
  std::printf("\nzorvikvpn\n");
  app.print();
  std::printf("peer\n");
  peer.print();
  if (!app.outside.empty() && !peer.outside.empty()) {
    std::printf("ratio zorvikvpn / peer: start %.2f, peak RSS %.2f\n",
                median(app.outside) / median(peer.outside),
                median(std::vector<double>(app.maxrss.begin(), app.maxrss.end())) /
                    median(std::vector<double>(peer.maxrss.begin(), peer.maxrss.end())));
  }
  cleanup();
  return app.outside.empty() ? 1 : 0;
}
