#include <unistd.h>

#include <cstdio>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "log/log.h"
#include "main/app.h"
#include "main/control.h"
#include "main/diag.h"
#include "main/flags.h"
#include "util/interrupt.h"
#include "util/platform.h"
#include "util/runtime.h"

namespace zv::cli {

wrapper::WrapperArgs cmdArgs;
PingArgs pingArgs;
bool verboseMode = false;
int tokenFd = -1;
bool noDiag = false;

void setupCommonFlags(FlagSet& cmd, FlagSet& ping) {
  auto& a = cmdArgs;
  cmd.String(&a.Token, "token", "", "token");
  cmd.Int(&tokenFd, "token_fd", -1, "Read the token from this inherited descriptor (keeps it off the command line)");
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
  cmd.String(&a.AppRoute, "app_route", "", "Per-program routing: bypass (listed programs go direct) or only (only listed programs use the tunnel)");
  cmd.String(&a.AppRouteList, "app_list", "", "Programs for -app_route: full paths, one per line");
  cmd.Bool(&verboseMode, "verbose", false, "verbose");
  cmd.Bool(&noDiag, "no_diag", false, "With verbose: debug logging only, no diagnostic listener");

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
  if (verboseMode && !noDiag) StartDiagnosticListener("127.0.0.1:6060");
}

Result<std::string> ReadTokenFd(int fd) {
  // A token is short; a writer that sends more than this is not handing one over.
  constexpr std::size_t kMax = 16 * 1024;
  std::string token;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      return Err(std::string("read: ") + std::strerror(e));
    }
    if (n == 0) break;
    token.append(buf, std::size_t(n));
    if (token.size() > kMax) {
      ::close(fd);
      return Err("token longer than " + std::to_string(kMax) + " bytes");
    }
  }
  ::close(fd);
  if (!token.empty() && token.back() == '\n') token.pop_back();
  if (token.empty()) return Err("no token");
  return token;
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
  if (platform::OthersMayWrite(args.WorkDir)) {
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

// Threads running the flows: one core fewer than the machine has. More busy
// threads than cores only wake and displace each other: every event one flow
// thread takes wakes the other to wait on the sockets in its place. On two
// cores, one flow thread instead of two gave more new tunnel connections per
// second and more adapter throughput, and for the SOCKS5 front alone a shorter
// connect (0.85-0.93x) and less CPU per GB, with the same throughput. With one
// flow thread the IP stack runs on it as well (see ipstack::Stack): a flow's
// hand-offs to and from the stack then wake no other thread. That cut the
// core's CPU per GB at a link-like 100 MB/s by 20-44 % and per new adapter
// connection by 5-26 %, and tunnel downloads ran faster; streams as fast as
// the machine goes (direct, uploads, eight at once) ran 8-25 % slower, as one
// thread cannot spread the kernel's work over two cores. With more flow
// threads the stack keeps a thread of its own, which reads the device and
// runs lwIP.
int FlowThreads() {
  const int cores = int(std::max(1u, std::thread::hardware_concurrency()));
  return std::max(1, cores - 1);
}

int CmdMain() {
  initEcho();
  platform::RaiseDescriptorLimit();
  if (!PrepareWorkDir(cmdArgs)) return 1;

  // Before any thread starts: the interrupts are taken by Wait below only.
  platform::InterruptWait interrupts;

  Runtime rt(FlowThreads());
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

  // No pause before the start: the pause exists so that the control port
  // listens before the tunnel starts, and Listen has opened the listener when
  // it returns. Waiting would only add to every connect (the app polls for
  // status 2 right after the service launched the core).
  wrapper->Start();

  interrupts.Wait();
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
    if (tokenFd >= 0) {
      auto t = ReadTokenFd(tokenFd);
      if (!t) {
        log::Error("read token from descriptor {} failed: {}", tokenFd, t.error().msg);
        return 1;
      }
      cmdArgs.Token = std::move(*t);
    }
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
