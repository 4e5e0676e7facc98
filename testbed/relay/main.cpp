// zorvik-relay: a remote tunnel server for tests and the demo.
#include <csignal>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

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

  // One loop per thread, each session kept on one of them (see Relay::Start).
  const int n =
      opts->threads > 0 ? opts->threads : int(std::max(2u, std::thread::hardware_concurrency()));
  std::vector<std::unique_ptr<zv::Runtime>> loops;
  std::vector<zv::Executor> executors;
  if (opts->one_loop) {
    loops.push_back(std::make_unique<zv::Runtime>(n));
  } else {
    for (int i = 0; i < n; ++i) loops.push_back(std::make_unique<zv::Runtime>(1));
  }
  for (auto& l : loops) executors.push_back(l->Exec());
  auto relay = zv::relay::Relay::Start(executors, *opts);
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
  for (auto& l : loops) l->Stop();
  // Tasks left on a loop go with it and may hold the last reference to the
  // relay, whose acceptor belongs to the first loop: that loop goes last.
  relay->reset();
  while (!loops.empty()) loops.pop_back();
  return 0;
}
