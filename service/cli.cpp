/*
 * Reads the command line and runs one of four modes. A single loop sorts each option into the
 * configuration for a service in this process, the settings for the installer, or both, and
 * collects the words an installed service will later be started with. Install and uninstall then
 * go to the installer, while cleanup and run build a Service from the configuration. Run blocks
 * its stop signals before anything else starts, serves on the main thread and leaves the signals
 * to a helper thread. Wrong usage returns 2.
 */
#include "service/cli.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "log/log.h"
#include "service/installer.h"
#include "service/service.h"

namespace zv::service {

namespace {

int Usage() {
  std::fputs(
      "usage: zorvik-service run|install|uninstall|cleanup [options]\n"
      "  run        serve on 127.0.0.1:5413 in the foreground\n"
      "  cleanup    with no service running: stop a core, remove routes, the traffic block and\n"
      "             the resolver change that a service which did not stop in order left behind\n"
      "  install    put the service under systemd (or start it as a daemon), create the group\n"
      "             and add the invoking user (PKEXEC_UID / SUDO_UID) to it\n"
      "  uninstall  undo install\n"
      "options:\n"
      "  --core PATH          the zorviktun program (default: beside this program)\n"
      "  --data-dir DIR       the smart-route files cn_cidr.bin, domains.bin (default: service-data beside this program)\n"
      "  --state-dir DIR      crash logs, the core's work folder, routes in force (default /var/lib/zorvik-service)\n"
      "  --allow-group NAME   group whose members may run the VPN (default zorvikvpn)\n"
      "  --stop-grace-ms N    how long a stopping core gets before SIGKILL (default 5000)\n"
      "  --pid-file PATH      install/uninstall without systemd: the daemon's pid file\n"
      "  --log-file PATH      install without systemd: the daemon's log\n"
      "  --no-systemd         install/uninstall: treat the machine as one without systemd\n",
      stderr);
  return 2;
}

}  // namespace

int Main(int argc, char** argv) {
  if (argc < 2) return Usage();
  const std::string mode = argv[1];
  ServiceConfig cfg = DefaultConfig();
  InstallOptions inst;
  inst.systemd = SystemdRuns();
  // Kept as option and value pairs, already checked and made absolute, so the installed service
  // starts with the same settings as were given here.
  std::vector<std::string> passed;  // options `install` hands to `run`
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    // Steps i past the value it takes. A missing value and an empty one both count as failure, so
    // the branches below can rely on v not being empty.
    auto value = [&](std::string& into) {
      if (i + 1 >= argc) return false;
      into = argv[++i];
      return !into.empty();
    };
    std::string v;
    // Has to come before the value is fetched: this option takes none and would swallow the next
    // option as its value.
    if (a == "--no-systemd") {
      inst.systemd = false;
      continue;
    }
    if (!value(v)) {
      std::fprintf(stderr, "zorvik-service: %s needs a value\n", a.c_str());
      return Usage();
    }
    // Paths are fixed against the current folder now, because an installed service may start in
    // another one: "../x" given in /a/b becomes /a/x.
    auto absolute = [](const std::string& p) { return std::filesystem::absolute(p).lexically_normal().string(); };
    if (a == "--core") {
      cfg.core = absolute(v);
    } else if (a == "--data-dir") {
      cfg.data_dir = absolute(v);
    } else if (a == "--state-dir") {
      cfg.state_dir = absolute(v);
    } else if (a == "--allow-group") {
      cfg.allow_group = v;
      inst.group = v;
    } else if (a == "--stop-grace-ms") {
      int ms = 0;
      auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), ms);
      // The whole text must be a number: "5000" passes, "5s" leaves p short of the end, and a
      // number too large for int sets ec. The range ends at 600000 ms, ten minutes.
      if (ec != std::errc() || p != v.data() + v.size() || ms < 0 || ms > 600000) return Usage();
      cfg.stop_grace = std::chrono::milliseconds(ms);
    } else if (a == "--pid-file") {
      inst.pid_file = absolute(v);
      // Skips the hand-over below: the pid and log files concern the installer only and are not
      // options for run.
      continue;
    } else if (a == "--log-file") {
      inst.log_file = absolute(v);
      continue;
    } else {
      std::fprintf(stderr, "zorvik-service: unknown option %s\n", a.c_str());
      return Usage();
    }
    passed.insert(passed.end(), {a, a == "--allow-group" || a == "--stop-grace-ms" ? v : absolute(v)});
  }

  if (mode == "install" || mode == "uninstall") {
    std::error_code ec;
    inst.self = std::filesystem::read_symlink("/proc/self/exe", ec).string();
    inst.run_args = passed;
    inst.port = cfg.port;
    return mode == "install" ? Install(inst) : Uninstall(inst);
  }
  if (mode == "cleanup") {
    if (::geteuid() != 0) {
      std::fprintf(stderr, "zorvik-service: cleanup needs root\n");
      return 1;
    }
    Service service(cfg);
    if (auto u = service.UndoLeftovers(); !u) {
      std::fprintf(stderr, "zorvik-service: %s\n", u.error().msg.c_str());
      return 1;
    }
    return 0;
  }
  if (mode != "run") return Usage();

  if (::geteuid() != 0) log::Warn("not running as root: routes and the adapter will fail");
  // Signals are taken by one thread; every thread started later inherits the mask.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // Must stay ahead of the Service: a thread started with SIGTERM unblocked could take the signal
  // with its default action and end the process without Shutdown.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  Service service(cfg);
  if (auto l = service.Listen(); !l) {
    log::Error("{}", l.error().msg);
    return 1;
  }
  // Takes one signal and ends. The mask stays in place, so a second Ctrl+C does not cut the
  // shutdown short.
  std::thread signals([&service, set] {
    int sig = 0;
    sigwait(&set, &sig);
    log::Info("signal {}: stopping", sig);
    service.Shutdown();
  });
  service.Serve();
  // After a signal both threads call Shutdown, perhaps at the same time, so it has to bear
  // repeated and concurrent calls.
  service.Shutdown();
  // Serve also returns when the listener fails; wake the signal thread then.
  ::kill(::getpid(), SIGTERM);
  // The thread holds a reference to service, so it must have ended before service is destroyed. If
  // a signal had already ended it, the extra SIGTERM just stays pending.
  signals.join();
  return 0;
}

}  // namespace zv::service
