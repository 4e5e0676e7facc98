#pragma once
// The tunnel client of one run: configuration, the tasks it runs, the pool of
// pre-opened tunnel streams, the byte counters and the status and error values
// the control port reports.
#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "ksocks/config.h"
#include "ksocks/desthdr.h"
#include "ksocks/dialer.h"
#include "ksocks/handshake.h"
#include "ksocks/session.h"
#include "util/bounded_queue.h"
#include "util/buffer_pool.h"
#include "util/cancel.h"
#include "util/wait_group.h"
#include "ipstack/stack_handler.h"
#include "mux/config.h"

namespace zv::mux {
class Session;
}
namespace zv::dns {
class Message;
class DNSCache;
class DNSResolver;
}
namespace zv::policyroute {
class PolicyRoute;
}
namespace zv::approute {
class AppRoute;
}
namespace zv::ipstack {
class Stack;
}

namespace zv::ksocks {

enum Status : int {
  StatusIdle = 0,
  StatusConnecting = 1,
  StatusConnected = 2,
  StatusClosing = 3,
  StatusReconnecting = 4,
  StatusClosed = 5,
  StatusChanging = 6,
  StatusWaitClose = 7,
  StatusSleeping = 8,
};

inline constexpr std::size_t PipeBufferSize = 8192;
// What a relay direction moves per read once its flow fills whole buffers (a
// bulk transfer): the largest multiplexer payload, so one read makes one frame.
inline constexpr std::size_t kBulkPipeBufferSize = 65535;
inline constexpr std::size_t kConnChannelSize = 8;
// How often memory left idle is given back, and how much free memory the
// allocator may keep across that when no pool shrank.
inline constexpr std::chrono::seconds kMemoryReleasePeriod{1};
inline constexpr uint64_t kFreeHeldBeforeRelease = 1 << 20;
inline constexpr std::size_t kRemoteDNSChanSize = 10;
inline constexpr std::chrono::seconds kTunnelDnsTimeout{5};
// The adapter's far end (Linux). The host's resolver names it from the moment
// the adapter is up, before any session has said which DNS server the tunnel
// uses: queries to it are held until one has, then asked of that server
// through the tunnel, so no name is ever asked outside it while connecting.
inline constexpr const char* kAdapterPeer = "192.168.133.1";
bool IsAdapterPeer(const asio::ip::address& a);

bool IsPrivateAddress(const asio::ip::address& a);

class SignalStream;

class Server : public ipstack::StackHandler, public std::enable_shared_from_this<Server> {
 public:
  // Builds a server; fails only when the IP stack cannot be created.
  static Result<std::shared_ptr<Server>> NewServer(const Executor& ex, const ServerConfig& config);
  ~Server();

  uint32_t MTU = 1500;
  int Fd = -1;
  std::string GatewayInterface;
  std::string Token;
  std::vector<std::string> Servers;
  BoundedQueue<std::shared_ptr<SignalStream>> ConnChannel;
  CancelSource Cancel;
  CancelToken Context;
  WaitGroup TaskWait;
  std::atomic<int32_t> TotalSessionCount{0};
  std::string DefaultGateway;
  std::string Socks5Proxy;
  BoundedQueue<asio::ip::address> RemoteDNSChan;
  std::atomic<uint64_t> DataIn{0}, DataOut{0};
  std::atomic<int> Status{StatusIdle};
  std::atomic<int> Error{0};
  // How long a flow may carry no byte in either direction before it ends.
  Clock::duration udpTimeout = std::chrono::seconds(10), tcpTimeout = std::chrono::seconds(30);
  std::shared_ptr<policyroute::PolicyRoute> Router;
  // Per-program routing; null when off.
  std::shared_ptr<approute::AppRoute> Apps;

  // Flows from the IP stack; each owns its connection and closes it.
  Task<void> HandleTCP(ConnPtr conn) override;
  Task<void> HandleUDP(ConnPtr conn) override;
  Task<void> HandlerDirectConnection(std::string network, std::string addr, ConnPtr src);
  // Copies both ways until both directions stopped, or the flow carried no byte
  // either way for timeout; then both connections are closed.
  Task<void> Dup2(ConnPtr src, ConnPtr dst, Clock::duration timeout);
  // direct: a program that goes around the tunnel asked; its names are
  // answered by the direct resolvers, outside the shared cache.
  Task<void> HandleDNSQuery(ConnPtr conn, asio::ip::address serverIp, bool direct = false);
  Task<Result<dns::Message>> DNSQuery(const dns::Message& msg, asio::ip::address dnsIp, bool direct = false);
  Task<Result<dns::Message>> SpeedChinaDNS(const dns::Message& msg);
  void LoadSmartRouterSet(const std::string& cnCidrFile, const std::string& domainFile, const std::string& workDir);
  dns::DNSCache* DnsCache() const { return dnsCache_.get(); }
  // Tests replace the direct resolvers (normally two public servers).
  void SetDNSResolverForTest(std::shared_ptr<dns::DNSResolver> r) { dnsResolver_ = std::move(r); }

  // Starts the tasks and returns at once.
  void Start();
  // Stops every task and waits for them. Safe to call more than once and from
  // several threads; never from one of the server's own tasks.
  void Shutdown();
  std::string TUNDeviceName() const;
  void SetError(int code) { Error.store(code); }
  void SetGatewayDialer();
  // Looks for the gateway again. When its address or interface changed, later
  // dials use the new one and every session made over the old one is closed
  // (the pool makes the next at once); when the way out is gone, the old
  // dialer stays (an unbound one would loop into the adapter) and the sessions
  // are closed all the same. Returns whether anything changed. A dialer given
  // by SetDialerForTest is never replaced.
  bool RefreshGateway(std::string_view why);
  // For tests and the ping mode: use this dialer instead of the probed one.
  void SetDialerForTest(std::optional<CustomdDialer> d);
  // The dialer of the moment; many tasks read it while the network watcher may replace it.
  std::shared_ptr<const CustomdDialer> GatewayDialer() const;

  BufferPool::Buffer GetBuffer() { return bufferPool_.Get(); }
  void PutBuffer(BufferPool::Buffer b) { bufferPool_.Put(std::move(b)); }
  BufferPool& Buffers() { return bufferPool_; }
  // Large relay buffers given back and waiting for the next bulk transfer.
  std::size_t IdleBulkBuffers() const { return bulkBufferPool_->Idle(); }
  // Large relay buffers some flow holds right now.
  std::size_t BulkBuffersInUse() const { return bulkBufferPool_->InUse(); }

  // A pre-opened tunnel stream already carrying the destination header.
  Task<Result<ConnPtr>> genNextConn(int proto, const Destination& addr);

  std::optional<asio::ip::address> RemoteDNS() const;
  // The tunnel's DNS server, waiting (at most `limit`) for the first session to name it.
  Task<std::optional<asio::ip::address>> AwaitRemoteDNS(Clock::duration limit);
  const Executor& GetExecutor() const { return ex_; }

  // Test hooks: settings of the sessions the pool opens.
  void SetRetryDelayForTest(std::chrono::milliseconds d) { retryDelay_ = d; }
  void SetKeepAliveForTest(std::chrono::milliseconds interval, std::chrono::milliseconds timeout) {
    muxConfig_.keep_alive_interval = interval;
    muxConfig_.keep_alive_timeout = timeout;
  }
  void SetHandshakeTimeoutForTest(std::chrono::milliseconds d) { handshakeTimeout_ = d; }
  void SetFlowWaitForTest(std::chrono::milliseconds d) { flowWait_ = d; }
  void SetMemoryReleasePeriodForTest(std::chrono::milliseconds d) { memoryReleasePeriod_ = d; }
  // What the runtime watcher does every kMemoryReleasePeriod: pooled buffers
  // no flow took since the last call are freed, then the allocator hands back
  // what it holds free. Returns the pooled bytes freed.
  std::size_t ReleaseIdleMemory();

 private:
  Server(const Executor& ex, const ServerConfig& config);

  template <typename F>
  void StartTask(const char* name, F fn);

  // The pool a flow's relay buffer may be staged from: none unless in bulk.
  const std::shared_ptr<BufferPool>& StagePool(bool bulk) const {
    static const std::shared_ptr<BufferPool> none;
    return bulk ? bulkBufferPool_ : none;
  }
  Task<void> setupConnPool();
  // The dialer and the token that is cancelled when it stops being the current one.
  std::pair<std::shared_ptr<const CustomdDialer>, CancelToken> currentGateway() const;
  GatewayQuery gatewayQuery() const;
  std::shared_ptr<const CustomdDialer> makeDialer(const GatewayProbe& p) const;
  // Follows the host's interfaces, addresses and routes; each burst of changes
  // leads to one RefreshGateway.
  Task<void> watchNetwork();
  // Sleeps for d unless the server stops or the gateway changes (net) first.
  Task<void> pauseUnlessNetChange(std::chrono::steady_clock::duration d, const CancelToken& net);
  // Marks the session failed (IsError) the moment its multiplexer fails; kept
  // by the session's cleanup task.
  using ChildWatch = std::shared_ptr<CancelRegistration>;
  static ChildWatch WatchSession(const std::shared_ptr<KelvraSession>& ks, const std::shared_ptr<mux::Session>& ms);
  // Closes the queued streams of failed sessions, keeping the others queued.
  void DropDeadStreams();
  Task<void> sessionCleanup(std::shared_ptr<KelvraSession> ks, std::shared_ptr<mux::Session> ms, uint64_t key);
  Task<void> RuntimeWatcher();
  Task<void> startTUNServer();
  Task<void> startSocks5Server();
  Task<void> StartDNSCleanup();
  // A refusal that ends the service stops the server from a thread of its own
  // (Shutdown waits for the very task that saw it). The thread is joined by the
  // next outside Shutdown or the destructor, so it never outlives the server.
  void stopFromWithin();
  void joinSelfStop();
  void shutdownLocked();

  Executor ex_;
  ServerConfig config_;
  std::mutex opLock_;
  BufferPool bufferPool_{PipeBufferSize};
  // Shared: a connection that stages a bulk buffer gives it back later, maybe
  // from another thread after the flow (or the server) is gone.
  std::shared_ptr<BufferPool> bulkBufferPool_ = std::make_shared<BufferPool>(kBulkPipeBufferSize, 64);
  std::chrono::steady_clock::duration memoryReleasePeriod_ = kMemoryReleasePeriod;
  mutable std::mutex dialerMu_;
  std::shared_ptr<const CustomdDialer> defaultDialer_;
  GatewayProbe gateway_;
  std::shared_ptr<CancelSource> gatewayEpoch_ = std::make_shared<CancelSource>();
  bool followNetwork_ = false;
  bool bindDevice_ = true;
  // One refresh at a time, start to end: a pool that saw its session fail and
  // asks again returns only once a change seen elsewhere is fully applied.
  std::mutex refreshMu_;
  mutable std::mutex dnsMu_;
  std::optional<asio::ip::address> remoteDNS_;
  std::mutex libMu_;
  struct LiveSession {
    std::shared_ptr<mux::Session> session;
    CancelToken gatewayEpoch;  // cancelled once the gateway it was made over is no longer current
  };
  std::map<uint64_t, LiveSession> sessionLibrary_;
  std::chrono::milliseconds retryDelay_{1000};
  // Settings of every session: keep-alive NOP every 8 s, closed after 30 s
  // without a frame; 64 KiB frames, 4 MiB budget, 2 MiB windows.
  mux::Config muxConfig_;
  // Connect plus handshake of one session.
  std::chrono::milliseconds handshakeTimeout_{10000};
  // How long a new flow waits for a stream while the pool changes servers.
  std::chrono::milliseconds flowWait_{15000};
  std::shared_ptr<dns::DNSCache> dnsCache_;
  std::shared_ptr<dns::DNSResolver> dnsResolver_;
  std::unique_ptr<ipstack::Stack> IPStack;
  std::mutex selfStopMu_;
  std::thread selfStop_;
};

// One pre-opened multiplexer stream of a session. Every operation goes to the
// stream; Close also tells the session, once, that this stream is done.
class SignalStream final : public Connection {
 public:
  SignalStream(std::shared_ptr<KelvraSession> parent, ConnPtr stream, int id);

  int64_t Timeout = 0;  // Unix seconds: creation + the session's ConnTimeout
  std::shared_ptr<KelvraSession> Parent;
  std::atomic<uint32_t> CloseTime{0};
  int ID = 0;
  ConnPtr Conn;

  Task<Result<std::size_t>> Read(std::span<uint8_t> buf) override { return Conn->Read(buf); }
  Task<Result<std::size_t>> Write(std::span<const uint8_t> d) override { return Conn->Write(d); }
  // Passed on so that a relay waits for the stream's data without holding a buffer.
  bool ReadReady() const override { return Conn->ReadReady(); }
  Task<Result<void>> WaitReadable() override { return Conn->WaitReadable(); }
  void Close() override;
  Addr LocalAddr() const override { return Conn->LocalAddr(); }
  Addr RemoteAddr() const override { return Conn->RemoteAddr(); }
  void SetReadDeadline(TimePoint t) override { Conn->SetReadDeadline(t); }
  void SetWriteDeadline(TimePoint t) override { Conn->SetWriteDeadline(t); }
};

std::shared_ptr<SignalStream> NewSignalStream(std::shared_ptr<KelvraSession> session, ConnPtr stream, int id);

}  // namespace zv::ksocks
