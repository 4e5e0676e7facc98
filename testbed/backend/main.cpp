// zorvik-backend: serves the fake backend API until interrupted.
//   --silent   accept connections and never read or answer them: a backend (or
//              resolver) whose host takes the TCP connection and then hangs.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <deque>
#include <string>

#include "backend.h"

namespace {
// A signal handler gets no context argument, so onSignal reaches the running backend through this
// pointer. It stays null until main has built the backend, and again for the whole run in silent
// mode.
zv::testbed::Backend* g_backend = nullptr;
void onSignal(int) {
  if (g_backend) g_backend->server().stop();
}
void usage() {
  std::fprintf(stderr,
               "usage: zorvik-backend [--listen 127.0.0.1] [--port 0] [--aes-key K16] "
               "[--md5-salt S9]\n"
               "       [--api ENDPOINT]... [--relay HOST:PORT] [--website URL] "
               "[--ad-block-dns IP] [--used-traffic BYTES]\n"
               "       [--verify-code CODE] [--code-interval SEC] [--code-ttl SEC]\n"
               "       [--update-build N] [--update-version V] [--force-update]\n"
               "       zorvik-backend --silent [--listen 127.0.0.1] [--port 0]\n");
}

// Accepts and holds connections until killed; nothing is read or written, so
// a client waits for a reply that never comes. At most 256 connections are
// held (the oldest is closed), so a client that loops cannot exhaust the fds.
int runSilent(const std::string& host, int port) {
  // A failed socket() is not reported here: the fd test opens the combined condition below, so one
  // message covers every failure up to listening.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  socklen_t len = sizeof addr;
  // The chain runs left to right and stops at the first failure. getsockname comes last because it
  // overwrites addr with the bound address, which is how port 0 becomes the real port printed
  // below.
  if (fd < 0 || ::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1 ||
      ::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd, 64) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::fprintf(stderr, "zorvik-backend: cannot listen on %s:%d\n", host.c_str(), port);
    return 1;
  }
  std::printf("zorvik-backend (silent) listening on %s:%d\n", host.c_str(), ntohs(addr.sin_port));
  // Stdout is block-buffered when it goes to a pipe, so without the flush a parent waiting for
  // this line would not see it.
  std::fflush(stdout);
  std::deque<int> held;
  for (;;) {
    int c = ::accept(fd, nullptr, nullptr);
    if (c < 0) {
      ::usleep(10000);  // no busy loop on a failing accept
      continue;
    }
    held.push_back(c);
    // The 257th connection makes the size 257, so the front one is closed and 256 remain.
    if (held.size() > 256) {
      ::close(held.front());
      held.pop_front();
    }
  }
}
}  // namespace

int main(int argc, char** argv) {
  zv::testbed::BackendOptions opt;
  std::string host = "127.0.0.1";
  int port = 0;
  bool silent = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Consumes the argument after the current flag by advancing the loop's own i. A flag in last
    // place prints the usage and exits with 2, so callers never see a missing value.
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) {
        usage();
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--listen")
      host = next();
    else if (a == "--port")
      port = std::stoi(next());
    else if (a == "--aes-key")
      opt.aesKey = next();
    else if (a == "--md5-salt")
      opt.md5Salt = next();
    else if (a == "--api")
      opt.apis.push_back(next());
    else if (a == "--relay")
      opt.relayAddress = next();
    else if (a == "--website")
      opt.website = next();
    else if (a == "--ad-block-dns")
      opt.adBlockDns = next();
    else if (a == "--used-traffic")
      opt.usedTraffic = std::stoll(next());
    else if (a == "--update-build")
      opt.updateBuild = std::stoi(next());
    else if (a == "--update-version")
      opt.updateVersion = next();
    else if (a == "--force-update")
      opt.forceUpdate = true;
    else if (a == "--silent")
      silent = true;
    else if (a == "--verify-code")
      opt.verifyCode = next();
    else if (a == "--code-interval")
      opt.codeIntervalSec = std::stoi(next());
    else if (a == "--code-ttl")
      opt.codeTtlSec = std::stoi(next());
    else {
      usage();
      return 2;
    }
  }
  // Silent mode uses only host and port; the other options are parsed but no Backend is built.
  if (silent) return runSilent(host, port);
  zv::testbed::Backend backend(opt);
  // Set before the handlers are installed, so a signal caught by them finds the pointer ready.
  g_backend = &backend;
  std::signal(SIGINT, onSignal);
  std::signal(SIGTERM, onSignal);
  // Both ways of binding are brought to one form: the bound port, or a negative number on failure.
  // bind_to_port returns only a bool, so its success is turned back into the port asked for.
  int bound = port == 0 ? backend.server().bind_to_any_port(host)
                        : (backend.server().bind_to_port(host, port) ? port : -1);
  if (bound < 0) {
    std::fprintf(stderr, "zorvik-backend: cannot listen on %s:%d\n", host.c_str(), port);
    return 1;
  }
  std::printf("zorvik-backend listening on %s:%d\n", host.c_str(), bound);
  std::fflush(stdout);
  // Blocks until onSignal stops the server. Binding and serving are separate steps so that the
  // real port can be printed in between.
  backend.server().listen_after_bind();
  return 0;
}
