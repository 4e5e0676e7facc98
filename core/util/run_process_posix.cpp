/*
 * Runs a program straight from its argument list, with no shell, and collects what it prints. The
 * child's standard output and error share one pipe, which the parent reads to its end before it
 * reaps the child and turns the wait status into a result.
 */
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "util/shellwords.h"

extern char** environ;

namespace zv {

Result<void> RunProcess(const std::vector<std::string>& argv, std::string* out) {
  if (argv.empty()) return Err("empty command");
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Err(std::string("pipe: ") + std::strerror(errno));

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);

  std::vector<char*> args;
  for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  pid_t pid = 0;
  // posix_spawnp returns the error number itself, so rc and not errno feeds the message below.
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    return Err("exec: \"" + argv[0] + "\": " + std::strerror(rc));
  }
  std::string output;
  char buf[4096];
  // Drained before waitpid: a child that fills the pipe blocks until someone reads, and waiting
  // first would then hang both.
  for (;;) {
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n > 0) {
      output.append(buf, std::size_t(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (out) *out = std::move(output);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  if (WIFEXITED(status)) return Err("exit status " + std::to_string(WEXITSTATUS(status)));
  if (WIFSIGNALED(status)) return Err(std::string("signal: ") + strsignal(WTERMSIG(status)));
  return Err("process failed");
}

}  // namespace zv
