#pragma once
// Test helper: runs one of the built programs as a child process, collecting
// its standard output and standard error, with a bounded wait.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <thread>
#include <vector>

extern char** environ;

namespace zv::testing {

inline std::string BinPath(const std::string& name) {
  const char* dir = std::getenv("ZV_BIN_DIR");
  return std::string(dir ? dir : "build/bin") + "/" + name;
}

class Child {
 public:
  // fds: descriptors handed to the child, each {descriptor here, number there}.
  explicit Child(std::vector<std::string> argv, std::vector<std::pair<int, int>> fds = {}) {
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) std::abort();
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    for (auto [here, there] : fds) posix_spawn_file_actions_adddup2(&fa, here, there);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    if (posix_spawn(&pid_, args[0], &fa, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    close(out[1]);
    close(err[1]);
    readers_.emplace_back([this, fd = out[0]] { Drain(fd, out_); });
    readers_.emplace_back([this, fd = err[0]] { Drain(fd, err_); });
  }
  ~Child() {
    if (pid_ > 0 && !status_) {
      kill(pid_, SIGKILL);
      Wait(std::chrono::seconds(5));
    }
    for (auto& t : readers_) t.join();
  }
  pid_t Pid() const { return pid_; }
  void Signal(int sig) {
    if (pid_ > 0) kill(pid_, sig);
  }
  // The exit status, or nullopt when it did not end in time.
  std::optional<int> Wait(std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!status_) {
      int st = 0;
      pid_t r = waitpid(pid_, &st, WNOHANG);
      if (r == pid_) {
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        // The child is gone but its last output may still sit in the pipes:
        // let the readers reach the end (bounded: a grandchild may hold them).
        std::unique_lock lk(mu_);
        drained_cv_.wait_for(lk, std::chrono::seconds(2), [this] { return drained_ == 2; });
        break;
      }
      if (std::chrono::steady_clock::now() > end) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return status_;
  }
  std::string Out() {
    std::lock_guard lk(mu_);
    return out_;
  }
  std::string Err() {
    std::lock_guard lk(mu_);
    return err_;
  }
  // Waits until standard error contains text (bounded).
  bool WaitForErr(const std::string& text, std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
    for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;
         std::this_thread::sleep_for(std::chrono::milliseconds(20)))
      if (Err().find(text) != std::string::npos) return true;
    return false;
  }

 private:
  void Drain(int fd, std::string& into) {
    char b[4096];
    for (;;) {
      ssize_t n = read(fd, b, sizeof b);
      if (n <= 0) break;
      std::lock_guard lk(mu_);
      into.append(b, std::size_t(n));
    }
    close(fd);
    {
      std::lock_guard lk(mu_);
      ++drained_;
    }
    drained_cv_.notify_all();
  }
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::mutex mu_;
  std::string out_, err_;
  int drained_ = 0;
  std::condition_variable drained_cv_;
  std::vector<std::thread> readers_;
};

}  // namespace zv::testing
