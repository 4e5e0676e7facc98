/*
 * Puts the service on a machine and takes it off again, either as a systemd unit or as a detached
 * daemon tracked by a pid file. Install refuses early (not root, package-owned copy, program
 * others can change) before it touches the group, then ends in systemctl calls or in StartDaemon.
 * Uninstall takes down the unit, the daemon, the block table and then the group. What is installed
 * is read back from the unit file, the pid file and the group database, so a repeated command acts
 * on what it finds there.
 */
#include "service/installer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "service/service.h"
#include "service/state_files.h"
#include "util/shellwords.h"

namespace zv::service {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The child's output is collected and shown only on failure, so a step that works prints nothing.
bool Run(const std::vector<std::string>& argv) {
  std::string out;
  auto r = RunProcess(argv, &out);
  if (!r) std::fprintf(stderr, "zorvik-service: %s: %s %s\n", argv[0].c_str(), r.error().msg.c_str(), out.c_str());
  return bool(r);
}

// A file that cannot be opened reads as empty text. Callers count on that: DaemonPid then finds no
// number, and Install sees a unit that differs from the wanted text.
std::string ReadFile(const std::string& p) {
  std::ifstream f(p);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// The program of pid, or empty when it does not run.
std::string ExeOf(pid_t pid) {
  std::error_code ec;
  auto p = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
  return ec ? "" : p.string();
}

pid_t DaemonPid(const InstallOptions& o) {
  std::string text = ReadFile(o.pid_file);
  char* end = nullptr;
  long pid = std::strtol(text.c_str(), &end, 10);
  // "812\n" gives 812. Empty text leaves end at the start, and 1 or less is refused because 1 is
  // init and kill() takes 0 and negative numbers as process groups.
  if (pid <= 1 || end == text.c_str()) return 0;
  // Only a process running this very program is ours (the pid may have been reused).
  return ExeOf(pid_t(pid)) == o.self ? pid_t(pid) : 0;
}

bool PortAnswers(int port) {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(s);
  return ok;
}

// The core program `run` is told to start (--core), if any.
std::string CoreOption(const InstallOptions& o) {
  // The bound i + 1 keeps a trailing --core with no value from reading past the end.
  for (std::size_t i = 0; i + 1 < o.run_args.size(); ++i)
    if (o.run_args[i] == "--core") return o.run_args[i + 1];
  return "";
}

bool EnsureGroup(const InstallOptions& o) {
  if (::getgrnam(o.group.c_str())) return true;
  return Run({"groupadd", "--system", o.group});
}

bool AddInvokingUser(const InstallOptions& o) {
  const char* env = std::getenv("PKEXEC_UID");
  if (!env || !*env) env = std::getenv("SUDO_UID");
  if (!env || !*env) return true;  // root itself: always allowed
  char* end = nullptr;
  long uid = std::strtol(env, &end, 10);
  // The whole text must be digits: "1000" leaves end on the terminator, "10x" leaves it on the x.
  if (*end || uid < 0) {
    std::fprintf(stderr, "zorvik-service: invoking uid %s is not a number\n", env);
    return false;
  }
  if (uid == 0) return true;
  passwd* pw = ::getpwuid(uid_t(uid));
  if (!pw) {
    std::fprintf(stderr, "zorvik-service: no user with uid %ld\n", uid);
    return false;
  }
  // Copied because pw points into storage that later passwd lookups may overwrite. A user already
  // listed in the group needs no gpasswd call.
  std::string name = pw->pw_name;
  if (group* g = ::getgrnam(o.group.c_str()))
    for (char** m = g->gr_mem; m && *m; ++m)
      if (name == *m) return true;
  return Run({"gpasswd", "-a", name, o.group});
}

std::string Quote(const std::string& a) {
  // systemd's own quoting: double quotes, with \ and " escaped.
  std::string q = "\"";
  // For example a"b becomes "a\"b", so systemd reads it back as one argument.
  for (char c : a) {
    if (c == '\\' || c == '"') q += '\\';
    q += c;
  }
  return q + "\"";
}

int StartDaemon(const InstallOptions& o) {
  if (DaemonPid(o)) {
    std::printf("zorvik-service: already running\n");
    return 0;
  }
  // Carries the daemon's pid back: the parent only learns the pid of its direct child, while the
  // daemon is that child's child.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return 1;
  pid_t first = ::fork();
  if (first < 0) return 1;
  if (first == 0) {
    ::setsid();
    // The second fork leaves the daemon without session leadership, so it cannot gain a
    // controlling terminal, and the middle process exits at once so that the parent can reap it.
    pid_t pid = ::fork();
    if (pid == 0) {
      int nul = ::open("/dev/null", O_RDONLY);
      // Appending keeps earlier runs' output, and O_NOFOLLOW makes the open fail if the log path
      // is a symbolic link. The dup2 copies on 1 and 2 lack the close-on-exec flag, so they
      // survive execv.
      int log = ::open(o.log_file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
      if (nul >= 0) ::dup2(nul, 0);
      if (log >= 0) {
        ::dup2(log, 1);
        ::dup2(log, 2);
      }
      ::chdir("/");
      ::umask(022);
      std::vector<std::string> argv{o.self, "run"};
      argv.insert(argv.end(), o.run_args.begin(), o.run_args.end());
      // These pointers lead into argv's strings, so argv must not change or go away before execv.
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
    (void)!::write(report[1], &pid, sizeof pid);
    ::_exit(pid > 0 ? 0 : 1);
  }
  ::close(report[1]);
  pid_t pid = 0;
  // The parent's own write end has to be closed by now; otherwise a middle process that died
  // without writing would leave this read waiting forever.
  ssize_t n = ::read(report[0], &pid, sizeof pid);
  ::close(report[0]);
  int st;
  ::waitpid(first, &st, 0);
  if (n != sizeof pid || pid <= 0) {
    std::fprintf(stderr, "zorvik-service: could not start the daemon\n");
    return 1;
  }
  // Written before the wait below, so StopDaemon can find a daemon that is slow to answer.
  if (auto w = WriteFileAtomic(o.pid_file, std::to_string(pid) + "\n"); !w)
    std::fprintf(stderr, "zorvik-service: %s\n", w.error().msg.c_str());
  // Up to 100 tries 50 ms apart, about five seconds. Signal 0 only tests that the pid exists,
  // which ends the wait early when the daemon has died.
  for (int i = 0; i < 100; ++i) {
    if (PortAnswers(o.port)) {
      std::printf("zorvik-service: started, pid %d\n", int(pid));
      return 0;
    }
    if (::kill(pid, 0) != 0) break;
    std::this_thread::sleep_for(50ms);
  }
  std::fprintf(stderr, "zorvik-service: the daemon did not come up (see %s)\n", o.log_file.c_str());
  return 1;
}

int StopDaemon(const InstallOptions& o) {
  pid_t pid = DaemonPid(o);
  if (pid) {
    ::kill(pid, SIGTERM);
    // Waits up to 200 x 50 ms, ten seconds, for a clean exit. Comparing the program and not just
    // the pid ends the wait if the number passes to another process, and the repeated test keeps
    // SIGKILL from hitting that one.
    for (int i = 0; i < 200 && ExeOf(pid) == o.self; ++i) std::this_thread::sleep_for(50ms);
    if (ExeOf(pid) == o.self) ::kill(pid, SIGKILL);
  }
  std::remove(o.pid_file.c_str());
  return 0;
}

// The system's package installed this program and runs it: installing it
// again would put a unit in front of the package's that its upgrades never
// see, and uninstalling would take its group away.
bool InstalledByPackage(const InstallOptions& o, const char* what) {
  std::error_code ec;
  if (!fs::exists(fs::path(o.self).parent_path() / kSystemServiceMark, ec)) return false;
  std::fprintf(stderr,
               "zorvik-service: not %s: the system's package runs this service (its package manager installs and "
               "removes it; sudo gpasswd -a USER %s lets a user in)\n",
               what, o.group.c_str());
  return true;
}

}  // namespace

bool SystemdRuns() {
  struct stat st {};
  // This directory exists only when systemd is the running init; having systemctl installed would
  // not prove that.
  return ::lstat("/run/systemd/system", &st) == 0 && S_ISDIR(st.st_mode);
}

std::string UnitText(const InstallOptions& o) {
  // Install compares this text byte for byte with the unit on disk, so any edit here makes the
  // next install rewrite the unit and restart the service.
  std::string exec = Quote(o.self) + " run";
  for (const auto& a : o.run_args) exec += " " + Quote(a);
  return "[Unit]\n"
         "Description=Zorvik VPN local service\n"
         "After=network.target\n\n"
         "[Service]\n"
         "ExecStart=" + exec + "\n"
         "Restart=always\n"
         "RestartSec=1\n"
         "KillMode=mixed\n\n"
         "[Install]\n"
         "WantedBy=multi-user.target\n";
}

int Install(const InstallOptions& o) {
  if (::geteuid() != 0) {
    std::fprintf(stderr, "zorvik-service: install needs root (run it with pkexec or sudo)\n");
    return 1;
  }
  if (InstalledByPackage(o, "installed")) return 1;
  // What is registered runs as root at every boot: a program another user
  // could replace would be theirs to run as root.
  for (const std::string& program : {o.self, CoreOption(o)}) {
    if (program.empty()) continue;
    if (auto trusted = CheckOnlyRootCanChange(program); !trusted) {
      std::fprintf(stderr, "zorvik-service: not installed: %s\n", trusted.error().msg.c_str());
      return 1;
    }
  }
  // The group has to exist before gpasswd can add anyone to it, hence this order.
  if (!EnsureGroup(o) || !AddInvokingUser(o)) return 1;
  if (!o.systemd) return StartDaemon(o);
  const std::string unit = o.unit_dir + "/" + kUnitName;
  const std::string text = UnitText(o);
  const bool changed = ReadFile(unit) != text;
  if (changed) {
    std::ofstream f(unit, std::ios::trunc);
    f << text;
    if (!f) {
      std::fprintf(stderr, "zorvik-service: cannot write %s\n", unit.c_str());
      return 1;
    }
    // systemd keeps its old copy of the unit until it is told to reload, so this must precede
    // enable.
    if (!Run({"systemctl", "daemon-reload"})) return 1;
  }
  if (!Run({"systemctl", "enable", "--now", kUnitName})) return 1;
  // enable --now does not restart a service that is already running, so new text takes effect only
  // through this restart.
  if (changed && !Run({"systemctl", "restart", kUnitName})) return 1;
  std::printf("zorvik-service: installed as %s\n", unit.c_str());
  return 0;
}

int Uninstall(const InstallOptions& o) {
  if (::geteuid() != 0) {
    std::fprintf(stderr, "zorvik-service: uninstall needs root (run it with pkexec or sudo)\n");
    return 1;
  }
  if (InstalledByPackage(o, "uninstalled")) return 1;
  int rc = 0;
  const std::string unit = o.unit_dir + "/" + kUnitName;
  // disable needs the unit file to find its links, so the file goes afterwards and the reload
  // last. Failures here are printed but do not change the exit status.
  if (o.systemd && fs::exists(unit)) {
    Run({"systemctl", "disable", "--now", kUnitName});
    std::remove(unit.c_str());
    Run({"systemctl", "daemon-reload"});
  }
  // Runs under systemd too, in case a daemon with a pid file is there; with none, it merely
  // removes the file if present.
  StopDaemon(o);
  RemoveBlockTable();
  // A group that is already gone counts as success, so a second uninstall also returns 0.
  if (::getgrnam(o.group.c_str()) && !Run({"groupdel", o.group})) rc = 1;
  if (rc == 0) std::printf("zorvik-service: uninstalled\n");
  return rc;
}

}  // namespace zv::service
