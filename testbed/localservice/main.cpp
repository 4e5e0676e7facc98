// zorvik-fake-service: the local VPN service and the core's control port,
// simulated, until interrupted.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "local_service.h"

namespace {
// onSignal is a plain function and can't capture the service, so it reaches it through this
// pointer. main sets it before installing the handlers.
zv::testbed::LocalService* g_service = nullptr;
void onSignal(int) {
  if (g_service) g_service->server().stop();
}
void usage() {
  std::fprintf(stderr,
               "usage: zorvik-fake-service [--listen 127.0.0.1] [--port 5413] "
               "[--control-port 5433]\n"
               "       [--outcome connect|fail|stay] [--error N] [--connect-ms 600]\n"
               "A port of 0 lets the system choose; both are printed on the first lines.\n");
}
}  // namespace

int main(int argc, char** argv) {
  zv::testbed::LocalServiceMode mode;
  std::string host = "127.0.0.1";
  int port = 5413;
  int controlPort = 5433;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Takes the option's value and moves i past it, so the loop goes on with the next option.
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) {
        usage();
        std::exit(2);
      }
      return argv[++i];
    };
    // std::stoi throws on text that is not a number and on overflow; both cases end in the usage
    // text and status 2.
    try {
      if (a == "--listen")
        host = next();
      else if (a == "--port")
        port = std::stoi(next());
      else if (a == "--control-port")
        controlPort = std::stoi(next());
      else if (a == "--outcome")
        mode.outcome = next();
      else if (a == "--error")
        mode.error = std::stoi(next());
      else if (a == "--connect-ms")
        mode.connectMs = std::stoi(next());
      else {
        usage();
        return 2;
      }
    } catch (const std::exception&) {
      usage();
      return 2;
    }
  }
  zv::testbed::LocalService service(mode);
  g_service = &service;
  std::signal(SIGINT, onSignal);
  std::signal(SIGTERM, onSignal);
  if (!service.bindControl(host, controlPort)) {
    std::fprintf(stderr, "zorvik-fake-service: cannot bind the control port %s:%d\n", host.c_str(),
                 controlPort);
    return 1;
  }
  // bind_to_any_port returns the port the system chose, while bind_to_port returns only success;
  // -1 stands for its failure, so one test below covers both.
  int bound = port == 0 ? service.server().bind_to_any_port(host)
                        : (service.server().bind_to_port(host, port) ? port : -1);
  if (bound < 0) {
    std::fprintf(stderr, "zorvik-fake-service: cannot listen on %s:%d\n", host.c_str(), port);
    return 1;
  }
  std::printf("zorvik-fake-service listening on %s:%d\n", host.c_str(), bound);
  std::printf("control port %s:%d\n", host.c_str(), service.controlPort());
  // Output to a pipe is buffered and the next call blocks, so without the flush a parent process
  // would wait for the port numbers.
  std::fflush(stdout);
  service.server().listen_after_bind();
  service.stop();
  return 0;
}
