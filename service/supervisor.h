#pragma once
// Owns the one core process: starts it without a shell (the token on an
// inherited pipe, never in argv), keeps the last lines of its output, notices
// when it ends by itself and keeps those lines as a crash log when that end is
// abnormal, and stops it in order (SIGTERM, then SIGKILL after a bound).
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "service/crash_logs.h"
#include "util/error.h"

namespace zv::service {

class CoreSupervisor {
 public:
  struct Exit {
    pid_t pid = 0;
    int wait_status = 0;     // as from waitpid
    bool requested = false;  // ended by Stop()
    std::optional<std::string> crash_log;  // name of the crash log kept, if any
  };
  struct Options {
    std::size_t tail_lines = 200;
    std::chrono::milliseconds stop_grace{5000};
    bool forward_output = true;  // copy the core's lines to our standard error
    // Names the running core (pid and start time) while it runs, so a service
    // that was killed can stop the core it left behind when it comes back.
    std::string pid_file;
  };

  // on_exit runs on the supervisor's own thread once the core has ended, before
  // Stop() returns; it must not call back into the supervisor.
  CoreSupervisor(CrashLogStore* logs, std::function<void(const Exit&)> on_exit, Options opts);
  ~CoreSupervisor();

  // Executes the program open on program_fd (exactly the file that was
  // checked, whatever its path names by now) with argv; the token arrives on
  // descriptor token_fd of the child, followed by a newline. Returns once the
  // program has been executed. A core already running is an error: call
  // Stop() first. program_fd stays the caller's.
  Result<pid_t> Start(int program_fd, const std::vector<std::string>& argv, const std::string& token, int token_fd);
  // Stops the core if one runs; returns once it has ended and on_exit has run.
  void Stop();

  std::optional<pid_t> Pid() const;
  // Stops a core that an earlier run of the service left running (that run was
  // killed before it could stop it), as named by pid_file: only when the pid
  // still is that very process (same start time) running the program core.
  // Returns the pid stopped, if any; the file is removed either way.
  static std::optional<pid_t> StopLeftover(const std::string& pid_file, const std::string& core,
                                           std::chrono::milliseconds grace);
  // How many cores have been started (tests use it to show nothing was).
  int Launches() const;
  std::vector<std::string> Tail() const;
  // The recent lines as a crash log keeps them: no debug lines (they name the
  // sites visited), the token masked.
  std::string RecentLog() const;

 private:
  void ReadOutput(int fd);
  void WaitChild(pid_t pid, int pidfd);
  void JoinThreads();

  CrashLogStore* logs_;
  std::function<void(const Exit&)> on_exit_;
  Options opts_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  pid_t pid_ = 0;
  int pidfd_ = -1;
  bool running_ = false;
  bool stop_requested_ = false;
  bool output_done_ = false;
  int launches_ = 0;
  std::deque<std::string> tail_;
  std::string token_;  // of the running core: masked in its crash log
  std::thread reader_, waiter_;
};

}  // namespace zv::service
