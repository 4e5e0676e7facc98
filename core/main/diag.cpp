/*
 * Serves figures about the running process over HTTP: a CPU profile, memory, threads and symbol
 * names. StartDiagnosticListener returns at once and leaves the server to a detached thread, which
 * nothing here stops. Each request first passes the Host check, and then its route builds the
 * reply from /proc, the allocator figures, the dynamic linker or the profiler.
 */
#include "main/diag.h"

#include <dirent.h>
#include <dlfcn.h>
#include <gperftools/profiler.h>
#include <httplib.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "util/error.h"
#include "util/platform.h"
#include "util/runtime.h"

namespace zv::cli {

namespace {

// Reads to the end of the stream rather than asking for a size, since files under /proc report 0.
// A file that cannot be opened gives an empty string.
std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

const char* kIndex =
    "<html><body><h1>/debug/pprof/</h1><ul>"
    "<li><a href=\"profile?seconds=5\">profile</a>: CPU profile (gperftools format), ?seconds=N</li>"
    "<li><a href=\"heap\">heap</a>: allocator and memory figures</li>"
    "<li><a href=\"goroutine\">goroutine</a>: live tasks and threads</li>"
    "<li><a href=\"threadcreate\">threadcreate</a>: threads</li>"
    "<li><a href=\"symbol\">symbol</a>: address to symbol lookup (POST or ?0x...)</li>"
    "</ul></body></html>";

std::string Threads() {
  std::string out;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      std::string base = std::string("/proc/self/task/") + e->d_name;
      // A thread may end between the listing and these reads; its line then appears with empty
      // fields.
      std::string comm = ReadFile(base + "/comm");
      std::string wchan = ReadFile(base + "/wchan");
      if (!comm.empty() && comm.back() == '\n') comm.pop_back();
      out += std::string("thread ") + e->d_name + " " + comm + " wchan=" + wchan + "\n";
    }
    closedir(d);
  }
  return out;
}

std::string Symbols(const std::string& query) {
  std::string out = "num_symbols: 1\n";
  std::istringstream in(query);
  std::string tok;
  // Addresses come as hex joined by plus signs, as in 0x4010+0x4020; base 16 accepts the 0x
  // prefix. Those that dladdr cannot name are left out, so the reply may have fewer lines than the
  // query has addresses.
  while (std::getline(in, tok, '+')) {
    if (tok.empty()) continue;
    void* addr = reinterpret_cast<void*>(std::strtoull(tok.c_str(), nullptr, 16));
    Dl_info info{};
    if (dladdr(addr, &info) && info.dli_sname) out += tok + " " + info.dli_sname + "\n";
  }
  return out;
}

// A CPU profile of `secs` seconds. The profiler writes to a file by name: the
// file is made in a folder of our own (nobody else can place a link in it),
// created exclusively, handed to the profiler by its descriptor's name and read
// back from that same descriptor.
Result<std::string> CpuProfile(int secs) {
  // A writable array, because mkdtemp replaces the X characters in place.
  char dir[] = "/tmp/zorviktun-diag-XXXXXX";
  if (!::mkdtemp(dir)) return Err(std::string("profile folder: ") + std::strerror(errno));
  const std::string path = std::string(dir) + "/cpu.prof";
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  ::unlink(path.c_str());
  ::rmdir(dir);
  if (fd < 0) return Err(std::string("profile file: ") + std::strerror(errno));
  // The file's name is already removed, so only the descriptor keeps the file alive. It has to
  // stay open until the profile has been read back, and closing it then frees the space.
  const std::string by_fd = "/proc/self/fd/" + std::to_string(fd);
  // The process has one profiler, so a second request during a running profile fails here and is
  // answered with status 500.
  if (!ProfilerStart(by_fd.c_str())) {
    ::close(fd);
    return Err("could not start the CPU profiler");
  }
  std::this_thread::sleep_for(std::chrono::seconds(secs));
  // Stopping writes out the samples still buffered, so it must come before the read.
  ProfilerStop();
  std::string out;
  char buf[65536];
  for (off_t at = 0;;) {
    ssize_t n = ::pread(fd, buf, sizeof buf, at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, std::size_t(n));
    at += n;
  }
  ::close(fd);
  return out;
}

}  // namespace

void StartDiagnosticListener(const std::string& address) {
  auto colon = address.rfind(':');
  std::string host = address.substr(0, colon);
  int port = std::stoi(address.substr(colon + 1));
  // Host and port are captured by value, as the thread outlives this call.
  std::thread([host, port] {
    httplib::Server srv;
    // Only pages asked for by this very address: a web page whose name was
    // rebound to 127.0.0.1 sends its own name as Host and is refused.
    const std::string port_text = std::to_string(port);
    srv.set_pre_routing_handler([port_text](const httplib::Request& req, httplib::Response& res) {
      // Lower-cased because host names ignore case: LocalHost:6060 passes on port 6060, while
      // localhost without the port does not. The count refuses a request with a missing or
      // repeated header.
      std::string host = req.get_header_value("Host");
      std::transform(host.begin(), host.end(), host.begin(), [](unsigned char c) { return char(std::tolower(c)); });
      if (req.get_header_value_count("Host") == 1 && (host == "127.0.0.1:" + port_text || host == "localhost:" + port_text))
        return httplib::Server::HandlerResponse::Unhandled;
      res.status = 403;
      res.set_content("Host not allowed\n", "text/plain");
      return httplib::Server::HandlerResponse::Handled;
    });
    srv.Get("/debug/pprof/", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(kIndex, "text/html");
    });
    srv.Get("/debug/pprof/profile", [](const httplib::Request& req, httplib::Response& res) {
      int secs = 30;
      // Kept within 1 to 300 seconds: 1000 becomes 300, and text that is no number reads as 0 and
      // becomes 1. The handler is blocked for that whole time.
      if (req.has_param("seconds")) secs = std::max(1, std::min(300, std::atoi(req.get_param_value("seconds").c_str())));
      auto profile = CpuProfile(secs);
      if (!profile) {
        res.status = 500;
        res.set_content(profile.error().msg + "\n", "text/plain");
        return;
      }
      res.set_content(*profile, "application/octet-stream");
    });
    srv.Get("/debug/pprof/heap", [](const httplib::Request&, httplib::Response& res) {
      auto m = platform::ReadMemoryStats();
      std::string body = "alloc_bytes: " + std::to_string(m.alloc_bytes) + "\nsys_bytes: " +
                         std::to_string(m.sys_bytes) + "\n\n" + ReadFile("/proc/self/status");
      res.set_content(body, "text/plain");
    });
    auto tasks = [](const httplib::Request&, httplib::Response& res) {
      res.set_content("tasks: " + std::to_string(LiveTasks()) + "\n" + Threads(), "text/plain");
    };
    srv.Get("/debug/pprof/goroutine", tasks);
    srv.Get("/debug/pprof/threadcreate", tasks);
    srv.Get("/debug/pprof/symbol", [](const httplib::Request& req, httplib::Response& res) {
      // The query is cut from the raw target because parameter decoding would turn the plus signs
      // between addresses into spaces.
      res.set_content(req.target.find('?') != std::string::npos ? Symbols(req.target.substr(req.target.find('?') + 1))
                                                                  : "num_symbols: 1\n",
                      "text/plain");
    });
    srv.Post("/debug/pprof/symbol", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(Symbols(req.body), "text/plain");
    });
    // Blocks for as long as the server runs, so the routes have to be registered above it.
    srv.listen(host.c_str(), port);  // a failure to listen is ignored
  }).detach();
}

}  // namespace zv::cli
