#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "log/log.h"
#include "main/app.h"
#include "main/control.h"
#include "main/diag.h"
#include "main/flags.h"
#include "util/platform.h"
#include "util/runtime.h"

namespace zv::cli {

wrapper::WrapperArgs cmdArgs;
PingArgs pingArgs;
bool verboseMode = false;

void setupCommonFlags(FlagSet& cmd, FlagSet& ping) {
  auto& a = cmdArgs;
  cmd.String(&a.Token, "token", "", "token");
  cmd.String(&a.HttpProxy, "http", "", "HTTP proxy server");
  cmd.String(&a.Socks5Proxy, "socks5", "", "SOCKS5 proxy server");
  cmd.String(&a.Dns, "dns", "", "DNS server");
  cmd.Bool(&a.EnableTUN, "tun", false, "Enable TUN device");
  cmd.String(&a.Servers, "servers", "", "Server list");
  cmd.String(&a.SmartRouteCnCidrFile, "smart_cncidr", "", "Smart Route CnCidr file");
  cmd.String(&a.SmartRouteDomainFile, "smart_domain", "", "Smart Route Domain file");
  cmd.Int(&a.MTU, "mtu", 1500, "MTU");
  cmd.Int(&a.TUNFd, "tunfd", 0, "TUN fd");
  cmd.String(&a.ProtectedIp, "protected", "", "Protected ip");
  cmd.Bool(&a.DNSCache, "dns_cache", false, "DNS cache");
  cmd.String(&a.GatewayInterface, "interface", "", "Gateway interface");
  cmd.String(&a.WorkDir, "work_dir", "", "Work directory (store db)");
  cmd.Bool(&verboseMode, "verbose", false, "verbose");

  ping.String(&pingArgs.Server, "r", "", "remote server");
  ping.String(&pingArgs.Token, "t", "", "Token");
  ping.Int(&pingArgs.Count, "c", 10, "Count");
  ping.String(&pingArgs.DNSServer, "dns", "8.8.8.8", "DNS server");
  ping.Bool(&verboseMode, "verbose", false, "verbose");
}

void initEcho() {
  log::SetLevel(verboseMode ? log::Level::kDebug : log::Level::kInfo);
  log::Info("OS Platform: {}", platform::OsName());
  log::Info("OS Arch: {}", platform::ArchName());
  log::Info("OS Version: {}", platform::RuntimeVersion());
  if (verboseMode) StartDiagnosticListener("127.0.0.1:6060");
}

bool PrepareWorkDir(wrapper::WrapperArgs& args) {
  if (args.WorkDir.empty()) {
    // Every platform uses the home folder: a fixed folder under /tmp written by
    // a privileged process is open to symlink tricks by other users.
    auto home = platform::HomeDir();
    if (!home) {
      log::Error("get user home dir error: {}", home.error().msg);
      return false;
    }
    args.WorkDir = *home + "/.ksockstun";
  }
  struct stat st {};
  if (::stat(args.WorkDir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & (S_IWGRP | S_IWOTH))) {
    log::Error("work dir {} is writable by other users, refusing to use it", args.WorkDir);
    return false;
  }
  return true;
}

// Tests of failure handling shorten the session timers through the
// environment (never set in use): ZV_TEST_TIMERS="interval,timeout,handshake,wait"
// in milliseconds: keep-alive NOP interval and time-out, the limit of one
// session set-up, and how long a new flow waits for a stream.
void ApplyTestTimers(const std::shared_ptr<ksocks::Server>& srv) {
  const char* v = std::getenv("ZV_TEST_TIMERS");
  if (!v || !*v || !srv) return;
  long ms[4] = {};
  if (std::sscanf(v, "%ld,%ld,%ld,%ld", &ms[0], &ms[1], &ms[2], &ms[3]) != 4 || ms[0] <= 0 || ms[1] < ms[0] ||
      ms[2] <= 0 || ms[3] <= 0) {
    log::Error("ZV_TEST_TIMERS: want four positive millisecond values, timeout >= interval; ignored");
    return;
  }
  using std::chrono::milliseconds;
  srv->SetKeepAliveForTest(milliseconds(ms[0]), milliseconds(ms[1]));
  srv->SetHandshakeTimeoutForTest(milliseconds(ms[2]));
  srv->SetFlowWaitForTest(milliseconds(ms[3]));
  log::Info("test timers: keep-alive {} ms / {} ms, set-up {} ms, flow wait {} ms", ms[0], ms[1], ms[2], ms[3]);
}

int CmdMain() {
  initEcho();
  if (!PrepareWorkDir(cmdArgs)) return 1;

  // The signals are taken by sigwait below; every thread started from here on
  // inherits the mask, so no other thread sees them.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  Runtime rt;
  auto w = wrapper::Wrapper::NewWrapper(rt.Exec(), cmdArgs);
  if (!w) {
    log::Error("create wrapper failed: {}", w.error().msg);
    return 1;
  }
  auto& wrapper = *w;
  ApplyTestTimers(wrapper->server());

  ControlServer control(rt.Exec(), [&wrapper] {
    ServerStatus s;
    if (auto& srv = wrapper->server()) {
      s.status = srv->Status.load();
      s.error = srv->Error.load();
      s.data_in = int64_t(srv->DataIn.load());
      s.data_out = int64_t(srv->DataOut.load());
    }
    return s;
  });
  if (control.Listen("127.0.0.1:5433")) control.Serve();

  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  wrapper->Start();

  int sig = 0;
  sigwait(&set, &sig);
  control.Close();
  log::Info("Received interrupt signal, stopping wrapper...");
  wrapper->Shutdown();
  // The orderly stop is complete. Leave without unwinding the remaining
  // threads (relays still draining, the diagnostic listener): waiting for
  // them could hold the exit for as long as a peer keeps a flow open.
  log::Logger().flush();
  std::fflush(nullptr);
  std::_Exit(0);
}

int Main(int argc, char** argv) {
  FlagSet cmd("cmd"), ping("ping");
  setupCommonFlags(cmd, ping);
  const char* self = argc > 0 ? argv[0] : "zorviktun";
  if (argc < 2) {
    std::printf("Usage: %s [cmd|ping]\n", self);
    return 1;
  }
  std::vector<std::string> rest(argv + 2, argv + argc);
  std::string mode = argv[1];
  if (mode == "cmd") {
    ParseOrExit(cmd, rest);
    return CmdMain();
  }
  if (mode == "ping") {
    ParseOrExit(ping, rest);
    return PingMain();
  }
  std::printf("Usage: %s [cmd|ping]\n", self);
  return 1;
}

}  // namespace zv::cli
