#include <pthread.h>
#include <signal.h>

#include "util/interrupt.h"

namespace zv::platform {

namespace {
sigset_t InterruptSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}
}  // namespace

// The signals are taken by sigwait; every thread started from here on
// inherits the mask, so no other thread sees them.
InterruptWait::InterruptWait() {
  sigset_t set = InterruptSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

int InterruptWait::Wait() {
  sigset_t set = InterruptSet();
  int sig = 0;
  sigwait(&set, &sig);
  return sig;
}

}  // namespace zv::platform
