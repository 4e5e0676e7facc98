#include "ksocks/server.h"

#include "approute/app_route.h"
#include "dns/dns.h"
#include "dns/dns_udp.h"
#include "mux/session.h"
#include "ipstack/stack.h"
#include "log/log.h"
#include "policyroute/route.h"
#include "util/platform.h"
#include "util/runtime.h"

namespace zv::ksocks {

namespace {
uint64_t bToMb(uint64_t b) { return b / 1048576; }
}  // namespace

Server::Server(const Executor& ex, const ServerConfig& config)
    : ConnChannel(ex, kConnChannelSize),
      Context(Cancel.Token()),
      RemoteDNSChan(ex, kRemoteDNSChanSize),
      ex_(ex),
      config_(config) {
  MTU = config.MTU == 0 ? 1500 : config.MTU;
  Fd = config.Fd;
  Token = config.Token;
  Servers = config.Servers;
  Socks5Proxy = config.Socks5Proxy;
  GatewayInterface = config.GatewayInterface;
}

Server::~Server() { joinSelfStop(); }

void Server::stopFromWithin() {
  std::lock_guard lk(selfStopMu_);
  if (!selfStop_.joinable()) selfStop_ = std::thread([this] { Shutdown(); });
}

void Server::joinSelfStop() {
  std::thread t;
  {
    std::lock_guard lk(selfStopMu_);
    if (!selfStop_.joinable() || selfStop_.get_id() == std::this_thread::get_id()) return;
    t = std::move(selfStop_);
  }
  t.join();
}

Result<std::shared_ptr<Server>> Server::NewServer(const Executor& ex, const ServerConfig& config) {
  std::shared_ptr<Server> s(new Server(ex, config));
  // The direct resolvers' sockets go through the gateway dialer, chosen at Start:
  // a plain socket would follow the adapter's routes back into our own interception.
  std::weak_ptr<Server> weak = s;
  DialFunc dial = [weak](std::string network, std::string address, const CancelToken& tok) -> Task<Result<ConnPtr>> {
    auto self = weak.lock();
    std::shared_ptr<const CustomdDialer> d;
    if (self) d = self->GatewayDialer();
    if (d) co_return co_await d->DialContext(tok, network, address);
    const DialOptions none;
    co_return co_await Dial(network, address, none, tok);
  };
  auto resolver = dns::NewDNSUDPResolver(ex, {"114.114.114.114", "223.5.5.5"}, dial);
  if (resolver) s->dnsResolver_ = *resolver;
  if (!config.SmartRouteCnCidrFile.empty() && !config.SmartRouteDomainFile.empty())
    s->LoadSmartRouterSet(config.SmartRouteCnCidrFile, config.SmartRouteDomainFile, config.WorkDir);
  if (s->Fd >= 0) {
    ipstack::StackConfig sc;
    sc.TunFd = s->Fd;
    sc.DeviceName = config.DeviceName;
    sc.MTU = s->MTU;
    sc.CC = "bbr";
    auto stack = ipstack::NewStack(sc, ex);
    if (!stack) {
      log::Error("Failed to create stack: {}", stack.error().msg);
      return Err(stack.error());
    }
    s->IPStack = std::move(*stack);
  }
  if (!config.AppRouteMode.empty()) {
    auto mode = approute::ParseMode(config.AppRouteMode);
    if (!mode) return Err(mode.error());
    auto list = approute::ParseList(config.AppRouteList);
    if (!list) return Err(list.error());
    s->Apps = std::make_shared<approute::AppRoute>(*mode, *list);
    log::Info("app route: {} {} programs", config.AppRouteMode, s->Apps->Size());
  }
  if (!config.DNSCacheDisable) s->dnsCache_ = std::make_shared<dns::DNSCache>(300);
  return s;
}

void Server::LoadSmartRouterSet(const std::string& cnCidrFile, const std::string& domainFile,
                                const std::string& workDir) {
  Router = policyroute::NewRouter(cnCidrFile, domainFile, workDir);
  if (Router) log::Info("load smart router set success");
}

template <typename F>
void Server::StartTask(const char* name, F fn) {
  TaskWait.Add(1);
  log::Info("start task: {}", name);
  Spawn(ex_, [self = shared_from_this(), fn = std::move(fn)]() mutable -> Task<void> {
    co_await fn(self.get());
    self->TaskWait.Done();
  });
}

void Server::Start() {
  Status.store(StatusConnected);
  SetGatewayDialer();
  if (Fd >= 0) StartTask("TUN server", [](Server* s) { return s->startTUNServer(); });
  if (!Socks5Proxy.empty()) StartTask("SOCKS5 server", [](Server* s) { return s->startSocks5Server(); });
  StartTask("conn pool", [](Server* s) { return s->setupConnPool(); });
  StartTask("runtime watcher", [](Server* s) { return s->RuntimeWatcher(); });
  if (dnsCache_) StartTask("cleanup", [](Server* s) { return s->StartDNSCleanup(); });
  if (followNetwork_) {
    TaskWait.Add(1);
    Spawn(ex_, [self = shared_from_this()]() -> Task<void> {
      co_await self->watchNetwork();
      self->TaskWait.Done();
    });
  }
}

GatewayQuery Server::gatewayQuery() const {
  GatewayQuery q;
  q.interface = GatewayInterface;
  if (auto tun = TUNDeviceName(); !tun.empty()) q.exclude.push_back(tun);
  return q;
}

std::shared_ptr<const CustomdDialer> Server::makeDialer(const GatewayProbe& p) const {
  return std::make_shared<const CustomdDialer>(p.address, bindDevice_ ? p.device : std::string());
}

void Server::SetGatewayDialer() {
  std::lock_guard refresh(refreshMu_);
  {
    std::lock_guard lk(dialerMu_);
    if (defaultDialer_) return;  // chosen already (tests, ping mode)
  }
  // Linux needs more than the source address: a socket bound to an address
  // still follows the routing table, and the adapter's routes would take it.
  // Binding the device as well keeps it on the physical interface.
  auto probe = FindGateway(gatewayQuery());
  if (!probe.address && !GatewayInterface.empty()) {
    log::Warn("gateway dialer: interface {} has no IPv4 address, sockets left unbound", GatewayInterface);
  } else if (!probe.address) {
    log::Debug("gateway dialer: no route to the internet found, sockets left unbound");
  } else if (!probe.device.empty() && !CanBindDevice()) {
    log::Warn("gateway dialer: no permission to bind interface {}, binding address {} only", probe.device,
              probe.address->to_string());
    bindDevice_ = false;
  }
  std::lock_guard lk(dialerMu_);
  gateway_ = probe;
  defaultDialer_ = makeDialer(probe);
  // The network may change under a long run: the dialer follows it where the
  // platform tells of changes.
  followNetwork_ = OsPlatform == OSPlatformLinux;
  if (probe.address)
    log::Debug("gateway dialer: address {} interface {}", probe.address->to_string(),
               bindDevice_ ? probe.device : std::string());
}

void Server::SetDialerForTest(std::optional<CustomdDialer> d) {
  std::lock_guard lk(dialerMu_);
  defaultDialer_ = d ? std::make_shared<const CustomdDialer>(*d) : nullptr;
  followNetwork_ = false;
}

std::shared_ptr<const CustomdDialer> Server::GatewayDialer() const {
  std::lock_guard lk(dialerMu_);
  return defaultDialer_;
}

std::pair<std::shared_ptr<const CustomdDialer>, CancelToken> Server::currentGateway() const {
  std::lock_guard lk(dialerMu_);
  return {defaultDialer_, gatewayEpoch_->Token()};
}

bool Server::RefreshGateway(std::string_view why) {
  std::lock_guard refresh(refreshMu_);
  {
    std::lock_guard lk(dialerMu_);
    if (!followNetwork_) return false;
  }
  const GatewayProbe found = FindGateway(gatewayQuery());
  std::shared_ptr<CancelSource> ended;
  GatewayProbe was;
  {
    std::lock_guard lk(dialerMu_);
    if (found == gateway_) return false;
    was = gateway_;
    gateway_ = found;
    if (found.address) defaultDialer_ = makeDialer(found);
    ended = std::exchange(gatewayEpoch_, std::make_shared<CancelSource>());
  }
  auto text = [](const GatewayProbe& p) {
    return p.address ? fmt::format("address {} interface {}", p.address->to_string(), p.device)
                     : std::string("no route to the internet");
  };
  log::Info("network changed ({}): was {}", why, text(was));
  if (found.address) {
    log::Info("gateway dialer: address {} interface {}", found.address->to_string(),
              bindDevice_ ? found.device : std::string());
  } else {
    log::Info("gateway dialer: no route to the internet found, keeping the last dialer");
  }
  // The pool learns first, so it takes the change for what it is (not a
  // failing server); then every session made over the old gateway goes: its
  // socket is held to an address or interface that no longer leads out, and
  // would swallow the flows' bytes silently until the keep-alive gave up.
  ended->Cancel();
  std::vector<std::shared_ptr<mux::Session>> stale;
  {
    std::lock_guard lk(libMu_);
    for (auto& [id, live] : sessionLibrary_)
      if (live.gatewayEpoch.Cancelled()) stale.push_back(live.session);
  }
  if (!stale.empty()) log::Info("closing {} sessions made over the old gateway", stale.size());
  for (auto& s : stale) s->Close();
  return true;
}

Task<void> Server::watchNetwork() {
  auto w = netwatch::Watcher::Open(ex_);
  if (!w) {
    log::Warn("network changes will not be followed: {}", w.error().msg);
    co_return;
  }
  const CancelToken tok = Context;
  for (;;) {
    if (!co_await (*w)->Wait(tok)) break;
    // One change is a burst of messages (an address goes and its routes with
    // it, another comes, a route is added): look once it has settled.
    if (!co_await SleepFor(std::chrono::milliseconds(150), tok)) break;
    (*w)->Drain();
    RefreshGateway("interfaces or routes changed");
  }
  log::Debug("network watcher exit");
}

Task<void> Server::pauseUnlessNetChange(std::chrono::steady_clock::duration d, const CancelToken& net) {
  auto stop = std::make_shared<CancelSource>(CancelSource::Linked(Context));
  auto reg = net.OnCancel([stop] { stop->Cancel(); });
  co_await SleepFor(d, stop->Token());
}

std::string Server::TUNDeviceName() const { return IPStack ? IPStack->TUNDeviceName() : std::string(); }

Task<void> Server::startTUNServer() {
  if (IPStack) IPStack->AddHandler(shared_from_this());
  co_await Context.Wait();
  if (IPStack) IPStack->AddHandler(nullptr);
  log::Info("TUN server exit");
}

std::size_t Server::ReleaseIdleMemory() {
  // Every pool of the process, the stack's packet pools and the multiplexer's
  // chunk pools as well as this server's relay buffers. The allocator keeps
  // freed memory between these calls (that spares the packet path page faults
  // while traffic flows); here it goes back once pools shrank or enough of it
  // sits unused.
  const std::size_t pooled = ReleaseUnusedBuffers();
  if (pooled > 0 || platform::FreeHeldBytes() > kFreeHeldBeforeRelease) platform::ReleaseFreeMemory();
  return pooled;
}

Task<void> Server::RuntimeWatcher() {
  auto sub = std::make_shared<WaitGroup>();
  sub->Add(2);
  Spawn(ex_, [this, sub]() -> Task<void> {
    // Memory a burst of traffic left behind goes back to the system within a
    // few seconds of the traffic stopping.
    const CancelToken tok = Context;
    for (;;) {
      const bool ticked = co_await SleepFor(memoryReleasePeriod_, tok);
      if (!ticked) break;
      ReleaseIdleMemory();
    }
    sub->Done();
  });
  Spawn(ex_, [this, sub]() -> Task<void> {
    const CancelToken tok = Context;
    const std::chrono::steady_clock::duration period = std::chrono::seconds(10);
    for (;;) {
      auto m = platform::ReadMemoryStats();
      log::Info("pid: {} Memory alloc: {} MB, total sys: {} MB, routine: {},active session: {}",
                platform::ProcessId(), bToMb(m.alloc_bytes), bToMb(m.sys_bytes), LiveTasks(),
                TotalSessionCount.load());
      const bool ticked = co_await SleepFor(period, tok);
      if (!ticked) break;
    }
    sub->Done();
  });
  co_await sub->AsyncWait();
  log::Info("runtime watcher exit");
}

void Server::Shutdown() {
  shutdownLocked();
  joinSelfStop();
}

void Server::shutdownLocked() {
  std::lock_guard lk(opLock_);
  if (Status.load() == StatusClosed) {
    log::Info("Server already closed");
    return;
  }
  Status.store(StatusClosing);
  Cancel.Cancel();
  TaskWait.Wait();
  log::Info("Server all routine exit");
  ConnChannel.Close();
  RemoteDNSChan.Close();
  Status.store(StatusClosed);
  TotalSessionCount.store(0);
  DataIn.store(0);
  DataOut.store(0);
  if (IPStack) IPStack->Close();
}

std::optional<asio::ip::address> Server::RemoteDNS() const {
  std::lock_guard lk(dnsMu_);
  return remoteDNS_;
}

Task<std::optional<asio::ip::address>> Server::AwaitRemoteDNS(Clock::duration limit) {
  const auto end = Clock::now() + limit;
  const CancelToken tok = Context;
  for (;;) {
    if (auto a = RemoteDNS()) co_return a;
    if (Clock::now() >= end) co_return std::nullopt;
    // Polled: the first session comes once, and a query waits at most this long.
    if (!co_await SleepFor(std::chrono::milliseconds(50), tok)) co_return std::nullopt;
  }
}

Task<Result<ConnPtr>> Server::genNextConn(int proto, const Destination& addr) {
  auto describe = [&] {
    if (auto a = std::get_if<Addr>(&addr)) return a->ToString();
    auto& d = std::get<ProxyDomainUnit>(addr);
    return d.Proto + ":" + d.Addr;
  };
  const int status = Status.load();
  if (status == StatusIdle || status == StatusClosing || status == StatusClosed) {
    log::Debug("server not connected, dial to {} failed", describe());
    co_return Err("server not connected");
  }
  // While the pool replaces a failed session (or opens the next one) the
  // queue is empty for a moment: the flow waits for a stream of the new
  // session, for a bounded time, instead of failing at once.
  std::shared_ptr<CancelSource> wait;
  for (;;) {
    std::shared_ptr<SignalStream> stream;
    if (auto ready = ConnChannel.TryTake()) {
      stream = *ready;
    } else {
      if (!wait) {
        wait = std::make_shared<CancelSource>(CancelSource::Linked(Context));
        Spawn(ex_, [wait, limit = flowWait_]() -> Task<void> {
          if (co_await SleepFor(limit, wait->Token())) wait->Cancel();
        });
      }
      auto taken = co_await ConnChannel.Take(wait->Token());
      if (!taken) {
        wait->Cancel();
        if (taken.error().is(Errc::kClosed)) co_return Err("conn channel closed");
        if (!Context.Cancelled()) {
          log::Debug("no tunnel stream within {} ms, dial to {} failed", flowWait_.count(), describe());
          co_return Err("server not connected");
        }
        co_return Err(taken.error());
      }
      stream = *taken;
    }
    // A stream of a session that failed is never handed out.
    if (stream->Parent->IsError.load()) {
      stream->Close();
      continue;
    }
    if (proto == PROXY_TCP) {
      log::Debug("new conn to TCP:{}", describe());
    } else if (proto == PROXY_UDP) {
      log::Debug("new conn to UDP:{}", describe());
    } else if (auto d = std::get_if<ProxyDomainUnit>(&addr)) {
      log::Debug("new conn to DOMAIN:{}:{}", d->Proto, d->Addr);
    }
    auto header = EncodeDestHeader(proto, addr);
    if (!header) {
      if (wait) wait->Cancel();
      stream->Close();
      co_return Err(header.error());
    }
    if (auto w = co_await stream->Write(*header); !w) {
      log::Debug("write head failed: {}", w.error().msg);
      stream->Close();
      // Its session failed just now: take the next stream instead.
      if (stream->Parent->IsError.load() && !Context.Cancelled()) continue;
      if (wait) wait->Cancel();
      co_return Err(w.error());
    }
    if (wait) wait->Cancel();
    co_return ConnPtr(stream);
  }
}

SignalStream::SignalStream(std::shared_ptr<KelvraSession> parent, ConnPtr stream, int id)
    : Parent(std::move(parent)), ID(id), Conn(std::move(stream)) {
  Timeout = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
                .count() +
            Parent->ConnTimeout;
}

void SignalStream::Close() {
  if (CloseTime.fetch_add(1) == 0) Parent->ChildNotify.Done();
  Conn->Close();
}

std::shared_ptr<SignalStream> NewSignalStream(std::shared_ptr<KelvraSession> session, ConnPtr stream, int id) {
  session->ChildNotify.Add(1);
  return std::make_shared<SignalStream>(std::move(session), std::move(stream), id);
}

}  // namespace zv::ksocks
