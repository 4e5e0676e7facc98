/*
 * Runs one core process at a time and reports how it ended. Start forks the core, hands it the
 * token through a pipe and starts two threads: one collects its output lines, the other waits for
 * its end, keeps a crash log if needed and calls the exit callback. The state they share is
 * guarded by mu_, and cv_ announces its changes. running_ drops only after the callback has
 * returned, so a caller of Stop finds the callback's cleanup done. StopLeftover needs no
 * supervisor object: it works from the pid file an earlier run left.
 */
#include "service/supervisor.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "log/log.h"
#include "service/state_files.h"

namespace zv::service {

namespace {

int PidfdOpen(pid_t pid) { return int(::syscall(SYS_pidfd_open, pid, 0)); }
int PidfdSignal(int fd, int sig) { return int(::syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0)); }

// Turns a waitpid status into words: a core ended by signal 9 gives "killed by signal 9 (Killed)",
// one that returned 1 gives "exit status 1".
std::string DescribeStatus(int st) {
  if (WIFSIGNALED(st)) return std::string("killed by signal ") + std::to_string(WTERMSIG(st)) + " (" + strsignal(WTERMSIG(st)) + ")";
  if (WIFEXITED(st)) return "exit status " + std::to_string(WEXITSTATUS(st));
  return "ended";
}

std::mutex g_stderr_mu;

// What a crash log keeps of the core's last lines: not the debug lines, which
// name the sites the user visited, and never the token, should a line hold it.
std::string LoggableTail(const std::deque<std::string>& lines, const std::string& token) {
  std::string out;
  for (const auto& l : lines) {
    if (l.find(" level=debug ") != std::string::npos) continue;
    std::string line = l;
    // The length check also makes the loop end: at least four characters become three, so each
    // pass shortens the line. An empty token would match at 0 for ever.
    for (std::size_t at; token.size() >= 4 && (at = line.find(token)) != std::string::npos;)
      line.replace(at, token.size(), "***");
    out += line + "\n";
  }
  return out;
}

// Field 22 of /proc/PID/stat: when the process started, in clock ticks since
// boot. With the pid it names one process for good (pids are reused).
std::optional<unsigned long long> StartTime(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  auto paren = stat.rfind(')');  // the program name may hold spaces and ')'
  if (paren == std::string::npos) return std::nullopt;
  std::istringstream rest(stat.substr(paren + 1));
  std::string field;
  // The first word after the parenthesis is field 3, so twenty reads leave field 22 in field.
  for (int i = 3; i <= 22; ++i)
    if (!(rest >> field)) return std::nullopt;
  try {
    return std::stoull(field);
  } catch (...) {
    return std::nullopt;
  }
}

void WritePidFile(const std::string& path, pid_t pid) {
  if (path.empty()) return;
  // Without a start time StopLeftover could not tell this process from a later one with the same
  // pid, so no file is written.
  auto start = StartTime(pid);
  if (!start) return;
  if (auto w = WriteFileAtomic(path, std::to_string(pid) + " " + std::to_string(*start) + "\n"); !w)
    log::Warn("cannot write {}: {}", path, w.error().msg);
}

void RemovePidFile(const std::string& path, pid_t pid) {
  if (path.empty()) return;
  auto text = ReadStateFile(path, 256);
  pid_t named = 0;
  // Removed only while it still names this pid, so a file written for another core stays.
  if (text && std::sscanf(text->c_str(), "%d", &named) == 1 && named == pid) ::unlink(path.c_str());
}

bool WaitPidfd(int fd, std::chrono::milliseconds limit) {
  // A pidfd turns readable when its process ends, which also works for a process that is not our
  // child, where waitpid would not.
  pollfd p{fd, POLLIN, 0};
  for (;;) {
    int r = ::poll(&p, 1, int(limit.count()));
    if (r < 0 && errno == EINTR) continue;
    return r > 0;
  }
}

}  // namespace

CoreSupervisor::CoreSupervisor(CrashLogStore* logs, std::function<void(const Exit&)> on_exit, Options opts)
    : logs_(logs), on_exit_(std::move(on_exit)), opts_(opts) {}

CoreSupervisor::~CoreSupervisor() {
  Stop();
  // A core that ended by itself makes Stop return early with the threads still joinable, and
  // destroying a joinable std::thread ends the program.
  JoinThreads();
}

void CoreSupervisor::JoinThreads() {
  if (reader_.joinable()) reader_.join();
  if (waiter_.joinable()) waiter_.join();
}

Result<pid_t> CoreSupervisor::Start(int program_fd, const std::vector<std::string>& argv, const std::string& token,
                                     int token_fd) {
  if (argv.empty() || program_fd < 0) return Err("no program");
  // A script is run by its interpreter through /dev/fd/N, which must then
  // stay open across the exec; a binary needs no such descriptor.
  char magic[4] = {};
  const bool binary = ::pread(program_fd, magic, 4, 0) == 4 && std::memcmp(magic, "\x7f" "ELF", 4) == 0;
  {
    // The lock is released before JoinThreads, because the reader needs mu_ to finish. This check
    // alone does not keep two simultaneous calls apart; Service does that with op_mu_.
    std::lock_guard lk(mu_);
    if (running_) return Err("a core is already running");
  }
  JoinThreads();  // those of the previous core, which has ended

  // tok carries the token in, out brings stdout and stderr back, and exec_err reports a failed
  // exec. An end set to -1 is closed, so close_all works at any stage.
  int tok[2] = {-1, -1}, out[2] = {-1, -1}, exec_err[2] = {-1, -1};
  auto close_all = [&] {
    for (int* p : {tok, out, exec_err})
      for (int i = 0; i < 2; ++i)
        if (p[i] >= 0) ::close(p[i]), p[i] = -1;
  };
  if (::pipe2(tok, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(exec_err, O_CLOEXEC) != 0) {
    close_all();
    return Err(std::string("pipe: ") + std::strerror(errno));
  }
  // The token fits in the pipe's buffer: write it whole before the core exists.
  std::string payload = token + "\n";
  // Nobody reads yet, so a write larger than the pipe's buffer would block. The newline counts:
  // the longest token is 16383 bytes.
  if (payload.size() > 16 * 1024 || ::write(tok[1], payload.data(), payload.size()) != ssize_t(payload.size())) {
    close_all();
    return Err("cannot hand the token over");
  }
  ::close(tok[1]);
  tok[1] = -1;

  // Built before the fork, since allocating memory is not allowed in the child. The pointers refer
  // to argv's own strings.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // A fixed environment: nothing of the service's own environment reaches a
  // program that runs as root on behalf of a local user.
  static char path_env[] = "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
  static char home_env[] = "HOME=/root";
  static char lang_env[] = "LANG=C.UTF-8";
  char* envp[] = {path_env, home_env, lang_env, nullptr};

  pid_t pid = ::fork();
  if (pid < 0) {
    close_all();
    return Err(std::string("fork: ") + std::strerror(errno));
  }
  if (pid == 0) {
    // Only async-signal-safe calls from here to exec.
    ::setpgid(0, 0);  // a terminal's Ctrl+C for the service does not reach the core directly
    // A blocked signal mask and ignored signals survive exec, so both are reset, or the core might
    // never see SIGTERM.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int s = 1; s < NSIG; ++s) ::signal(s, SIG_DFL);
    int devnull = ::open("/dev/null", O_RDONLY);
    if (devnull >= 0) ::dup2(devnull, 0);
    ::dup2(out[1], 1);
    ::dup2(out[1], 2);
    // dup2 clears close-on-exec on the copy, but does nothing when both numbers are equal, so the
    // flag is then cleared by hand.
    if (tok[0] == token_fd) {
      ::fcntl(token_fd, F_SETFD, 0);
    } else {
      ::dup2(tok[0], token_fd);
    }
    int flags = ::fcntl(program_fd, F_GETFD);
    if (flags >= 0) ::fcntl(program_fd, F_SETFD, binary ? (flags | FD_CLOEXEC) : (flags & ~FD_CLOEXEC));
    ::syscall(SYS_execveat, program_fd, "", args.data(), envp, AT_EMPTY_PATH);
    int e = errno;
    (void)!::write(exec_err[1], &e, sizeof e);
    ::_exit(127);
  }
  ::close(tok[0]);
  tok[0] = -1;
  ::close(out[1]);
  // While the parent held this write end, ReadOutput would never see the end of the output.
  out[1] = -1;
  ::close(exec_err[1]);
  exec_err[1] = -1;
  int child_errno = 0;
  ssize_t n;
  // A successful exec closes the child's end and the read returns 0; a failed one delivers its
  // errno. Start therefore does not report success before the program has been loaded.
  while ((n = ::read(exec_err[0], &child_errno, sizeof child_errno)) < 0 && errno == EINTR) {
  }
  ::close(exec_err[0]);
  exec_err[0] = -1;
  if (n > 0) {
    ::close(out[0]);
    int st;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    return Err("cannot run " + argv[0] + ": " + std::strerror(child_errno));
  }
  // The child has not been waited for yet, so its pid cannot have been reused. On failure pidfd is
  // -1 and Stop falls back to kill.
  int pidfd = PidfdOpen(pid);
  {
    std::lock_guard lk(mu_);
    pid_ = pid;
    pidfd_ = pidfd;
    running_ = true;
    stop_requested_ = false;
    output_done_ = false;
    ++launches_;
    tail_.clear();
    token_ = token;
  }
  log::Info("core started, pid {}", pid);
  // Written before the waiter exists, so its RemovePidFile cannot run first and leave a stale
  // file.
  WritePidFile(opts_.pid_file, pid);
  reader_ = std::thread([this, fd = out[0]] { ReadOutput(fd); });
  waiter_ = std::thread([this, pid, pidfd] { WaitChild(pid, pidfd); });
  return pid;
}

void CoreSupervisor::ReadOutput(int fd) {
  std::string partial;
  char buf[4096];
  auto take = [&](std::string line) {
    if (opts_.forward_output) {
      std::lock_guard lk(g_stderr_mu);
      std::fprintf(stderr, "core: %s\n", line.c_str());
    }
    std::lock_guard lk(mu_);
    tail_.push_back(std::move(line));
    while (tail_.size() > opts_.tail_lines) tail_.pop_front();
  };
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    partial.append(buf, std::size_t(n));
    std::size_t nl;
    // A line may span reads: "ab\ncd" followed by "e\n" gives "ab" and "cde".
    while ((nl = partial.find('\n')) != std::string::npos) {
      take(partial.substr(0, nl));
      partial.erase(0, nl + 1);
    }
    // One endless line must not grow without bound.
    if (partial.size() > 4096) {
      // At most 4096 bytes are carried over and 4096 more read, so a line never exceeds 8192.
      take(partial);
      partial.clear();
    }
  }
  if (!partial.empty()) take(partial);
  ::close(fd);
  std::lock_guard lk(mu_);
  output_done_ = true;
  cv_.notify_all();
}

void CoreSupervisor::WaitChild(pid_t pid, int pidfd) {
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  Exit ex;
  ex.pid = pid;
  ex.wait_status = st;
  std::string tail;
  {
    std::unique_lock lk(mu_);
    // Read before the wait below, so a Stop that arrives during it does not turn a crash into a
    // requested end.
    ex.requested = stop_requested_;
    // The last lines may still be in the pipe (bounded: a grandchild could hold it open).
    cv_.wait_for(lk, std::chrono::seconds(2), [this] { return output_done_; });
    tail = LoggableTail(tail_, token_);
  }
  // An unrequested exit with status 0 is logged as a warning but leaves no crash log.
  const bool abnormal = WIFSIGNALED(st) || (WIFEXITED(st) && WEXITSTATUS(st) != 0);
  if (!ex.requested) log::Warn("core pid {} ended by itself: {}", pid, DescribeStatus(st));
  else log::Info("core pid {} stopped: {}", pid, DescribeStatus(st));
  if (abnormal && !ex.requested && logs_) {
    std::string text = "core pid " + std::to_string(pid) + " " + DescribeStatus(st) + "; its last lines:\n" + tail;
    if (auto name = logs_->Save(text)) {
      ex.crash_log = *name;
      log::Info("crash log kept: {}", *name);
    } else {
      log::Error("crash log not kept: {}", name.error().msg);
    }
  }
  RemovePidFile(opts_.pid_file, pid);
  // Called without mu_, but while Stop may be waiting for running_. The callback must not call
  // Stop or take a lock that Stop's caller holds, such as Service's op_mu_.
  if (on_exit_) on_exit_(ex);
  std::lock_guard lk(mu_);
  // Closed and forgotten under one hold of mu_, so Stop cannot signal through a descriptor number
  // that has been reused.
  if (pidfd >= 0) ::close(pidfd);
  if (pidfd_ == pidfd) pidfd_ = -1;
  running_ = false;
  cv_.notify_all();
}

void CoreSupervisor::Stop() {
  std::unique_lock lk(mu_);
  if (!running_) return;
  stop_requested_ = true;
  const pid_t pid = pid_;
  auto send = [&](int sig) {
    // The pidfd names this very process even after its pid is reused.
    if (pidfd_ >= 0) PidfdSignal(pidfd_, sig);
    else ::kill(pid, sig);
  };
  send(SIGTERM);
  // The grace period covers the waiter's work too, including the exit callback, not just the end
  // of the process.
  if (!cv_.wait_for(lk, opts_.stop_grace, [this] { return !running_; })) {
    log::Warn("core pid {} did not stop within {} ms, killing it", pid, opts_.stop_grace.count());
    send(SIGKILL);
    cv_.wait(lk, [this] { return !running_; });
  }
  // The reader and the waiter take mu_ on their way out, so joining them under it would deadlock.
  lk.unlock();
  JoinThreads();
}

std::optional<pid_t> CoreSupervisor::StopLeftover(const std::string& pid_file, const std::string& core,
                                                  std::chrono::milliseconds grace) {
  if (pid_file.empty()) return std::nullopt;
  pid_t pid = 0;
  unsigned long long start = 0;
  {
    auto text = ReadStateFile(pid_file, 256);
    if (!text) return std::nullopt;
    std::istringstream f(*text);
    f >> pid >> start;
  }
  ::unlink(pid_file.c_str());
  // Text that does not parse leaves 0 here. For kill-like calls 0 and negative values do not name
  // a single process, and 1 is init.
  if (pid <= 1) return std::nullopt;
  int fd = PidfdOpen(pid);
  if (fd < 0) return std::nullopt;  // gone already
  // Checked after the pidfd is held, so the process checked is the one signalled.
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).string();
  const std::string deleted = " (deleted)";  // the program was replaced while it ran
  if (exe.size() > deleted.size() && exe.compare(exe.size() - deleted.size(), deleted.size(), deleted) == 0)
    exe.resize(exe.size() - deleted.size());
  auto want = std::filesystem::weakly_canonical(core, ec).string();
  auto now = StartTime(pid);
  // Both the start time and the program path must match, or the pid now belongs to some other
  // process and is left alone.
  if (!now || *now != start || ec || exe != want) {
    ::close(fd);
    return std::nullopt;
  }
  log::Warn("core pid {} left running by an earlier run of the service, stopping it", pid);
  PidfdSignal(fd, SIGTERM);
  if (!WaitPidfd(fd, grace)) {
    log::Warn("core pid {} did not stop within {} ms, killing it", pid, grace.count());
    PidfdSignal(fd, SIGKILL);
    WaitPidfd(fd, std::chrono::milliseconds(5000));
  }
  ::close(fd);
  return pid;
}

std::optional<pid_t> CoreSupervisor::Pid() const {
  std::lock_guard lk(mu_);
  // The pid is still given while the waiter handles the exit, even if the process itself is gone.
  if (!running_) return std::nullopt;
  return pid_;
}

int CoreSupervisor::Launches() const {
  std::lock_guard lk(mu_);
  return launches_;
}

std::string CoreSupervisor::RecentLog() const {
  std::lock_guard lk(mu_);
  // The lines outlive their core: they are cleared only when the next one has started.
  return LoggableTail(tail_, token_);
}

std::vector<std::string> CoreSupervisor::Tail() const {
  std::lock_guard lk(mu_);
  // Raw lines: unlike RecentLog, debug lines stay in and the token is not masked.
  return {tail_.begin(), tail_.end()};
}

}  // namespace zv::service
