// zorvik-relay: a remote tunnel server for tests and the demo.
#include <csignal>
#include <cstdio>

#include "log/log.h"
#include "relay/relay.h"
#include "util/runtime.h"

int main(int argc, char** argv) {
  auto opts = zv::relay::ParseArgs(argc, argv);
  if (!opts) {
    std::fprintf(stderr, "%s\n", opts.error().msg.c_str());
    return 2;
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  zv::Runtime rt(opts->threads);
  auto relay = zv::relay::Relay::Start(rt.Exec(), *opts);
  if (!relay) {
    std::fprintf(stderr, "zorvik-relay: %s\n", relay.error().msg.c_str());
    return 1;
  }
  zv::log::Info("relay listening on {}", (*relay)->Address().substr(0, 0) + opts->listen.substr(0, opts->listen.rfind(':')) +
                                             ":" + std::to_string((*relay)->Port()));
  int sig = 0;
  sigwait(&set, &sig);
  zv::log::Info("relay stopping");
  (*relay)->Stop();
  rt.Stop();
  return 0;
}
