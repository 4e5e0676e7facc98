#pragma once
// Waiting for the user's interrupt: SIGINT or SIGTERM on POSIX systems, the
// console's Ctrl+C, Ctrl+Break or close on Windows. One implementation file per
// platform is chosen by the build.
namespace zv::platform {

class InterruptWait {
 public:
  // Takes the interrupts away from their default action. Made before any other
  // thread starts (POSIX: the threads inherit the signal mask).
  InterruptWait();
  InterruptWait(const InterruptWait&) = delete;
  InterruptWait& operator=(const InterruptWait&) = delete;

  // Blocks until an interrupt arrives; returns its number (the signal, or the
  // console event).
  int Wait();
};

}  // namespace zv::platform
