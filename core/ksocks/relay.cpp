// Flows from the IP stack: straight out for private and listed destinations,
// to the DNS interception for port 53, through a tunnel stream otherwise.
#include <optional>

#include "ksocks/server.h"
#include "log/log.h"
#include "approute/app_route.h"
#include "policyroute/route.h"
#include "util/runtime.h"

namespace zv::ksocks {

namespace {

bool IsPrivate(const asio::ip::address& a) {
  if (a.is_v4()) {
    uint32_t v = a.to_v4().to_uint();
    return (v >> 24) == 10 || (v >> 20) == (172u << 4 | 1) || (v >> 16) == (192u << 8 | 168);
  }
  if (a.to_v6().is_v4_mapped()) return IsPrivate(asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()));
  return (a.to_v6().to_bytes()[0] & 0xfe) == 0xfc;
}

std::string HostPort(const Addr& a) { return a.ToString(); }

asio::ip::address Unmapped(const asio::ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  return a;
}

// Whether the program that opened this flow goes around the tunnel.
bool AppDirect(approute::AppRoute* apps, const Connection& conn, bool tcp) {
  if (!apps) return false;
  const Addr src = conn.RemoteAddr(), dst = conn.LocalAddr();
  return apps->Direct(approute::FlowAddrs{tcp, src.ip, src.port, dst.ip, dst.port});
}

}  // namespace

bool IsPrivateAddress(const asio::ip::address& a) { return IsPrivate(a); }

bool IsAdapterPeer(const asio::ip::address& a) {
  static const asio::ip::address peer = asio::ip::make_address(kAdapterPeer);
  return Unmapped(a) == peer;
}

Task<void> Server::HandleTCP(ConnPtr conn) {
  const Addr d = conn->LocalAddr();
  if (IsPrivate(d.ip)) {
    log::Debug("dial tcp private ip {}", HostPort(d));
    co_await HandlerDirectConnection("tcp", HostPort(d), conn);
    co_return;
  }
  if (AppDirect(Apps.get(), *conn, true) || (Router && Router->Contains(d.ip))) {
    co_await HandlerDirectConnection("tcp", HostPort(d), conn);
    co_return;
  }
  const Destination dst = d;
  auto stream = co_await genNextConn(PROXY_TCP, dst);
  if (!stream) {
    log::Error("Failed to gen next conn: {}", stream.error().msg);
    conn->Close();
    co_return;
  }
  co_await Dup2(conn, *stream, tcpTimeout);
}

Task<void> Server::HandleUDP(ConnPtr conn) {
  const Addr d = conn->LocalAddr();
  // Private as it is, the adapter's far end is never a LAN host.
  if (d.port == 53 && Fd >= 0 && IsAdapterPeer(d.ip)) {
    co_await HandleDNSQuery(conn, d.ip);
    co_return;
  }
  auto remote = RemoteDNS();
  if (remote && Unmapped(*remote) != Unmapped(d.ip) && IsPrivate(d.ip)) {
    log::Debug("dial udp private ip {}", HostPort(d));
    co_await HandlerDirectConnection("udp", HostPort(d), conn);
    co_return;
  }
  const bool appDirect = AppDirect(Apps.get(), *conn, false);
  if (d.port == 53 && appDirect) {
    co_await HandleDNSQuery(conn, d.ip, /*direct=*/true);
    co_return;
  }
  if (appDirect || (Router && Router->Contains(d.ip))) {
    co_await HandlerDirectConnection("udp", HostPort(d), conn);
    co_return;
  }
  if (d.port == 53) {
    co_await HandleDNSQuery(conn, d.ip);
    co_return;
  }
  const Destination dst = d;
  auto stream = co_await genNextConn(PROXY_UDP, dst);
  if (!stream) {
    log::Error("Failed to gen next conn: {}", stream.error().msg);
    conn->Close();
    co_return;
  }
  co_await Dup2(conn, *stream, udpTimeout);
}

Task<void> Server::HandlerDirectConnection(std::string network, std::string addr, ConnPtr src) {
  const CancelToken tok = Context;
  // g++ 12 miscompiles co_await inside a conditional expression: keep it a statement.
  Result<ConnPtr> dst = Err("default dialer is nil");
  const std::shared_ptr<const CustomdDialer> dialer = GatewayDialer();
  if (dialer) {
    auto dialed = co_await dialer->DialContext(tok, network, addr);
    dst = std::move(dialed);
  }
  if (!dst) {
    log::Error("HandlerDirectConnection Failed to dial: {}", dst.error().msg);
    src->Close();
    co_return;
  }
  co_await Dup2(src, *dst, network == "udp" ? udpTimeout : tcpTimeout);
}

Task<void> Server::Dup2(ConnPtr src, ConnPtr dst, Clock::duration timeout) {
  // Idle means no byte in either direction, so both directions stamp one
  // clock. A read deadline is set once and, when it passes, moved to the
  // stamp plus the limit; only a flow silent for the whole limit ends. Ending
  // closes both connections, which wakes the other direction: a flow is never
  // left with one direction copying into a half that nobody reads any more.
  // A stream's clean end in one direction is a half-close and lets the other
  // direction run on; any other end, and any end of a datagram flow, ends both.
  struct Shared {
    std::atomic<Clock::rep> lastActive;
  };
  auto shared = std::make_shared<Shared>();
  const Clock::rep start = Clock::now().time_since_epoch().count();
  shared->lastActive.store(start, std::memory_order_relaxed);
  const bool datagram = src->LocalAddr().network == "udp";
  auto copy = [this, shared, timeout, datagram, src, dst](ConnPtr from, ConnPtr to) -> Task<void> {
    // The buffer is held only while bytes wait: a direction that has to wait
    // gives it back to the pool first, so thousands of idle flows hold none.
    // A read that fills the small buffer means a bulk transfer, which moves on
    // with a large one (far fewer reads, writes, frames and wake-ups per byte)
    // until a read comes back small again.
    std::optional<PooledBuffer> held;
    bool bulk = false;
    from->SetReadDeadline(Clock::time_point(Clock::duration(shared->lastActive.load(std::memory_order_relaxed))) +
                          timeout);
    bool endBoth = true;
    for (;;) {
      if (held && !from->ReadReady()) held.reset();
      Result<std::size_t> n = std::size_t{0};
      if (!held) {
        auto ready = co_await from->WaitReadable();
        if (ready) held.emplace(bulk ? *bulkBufferPool_ : bufferPool_);
        else n = Err(std::move(ready.error()));
      }
      if (held) n = co_await from->Read(held->span());
      if (!n) {
        if (n.error().is(Errc::kTimeout)) {
          const auto until =
              Clock::time_point(Clock::duration(shared->lastActive.load(std::memory_order_relaxed))) + timeout;
          if (Clock::now() < until) {
            from->SetReadDeadline(until);
            continue;
          }
        } else if (n.error().is(Errc::kEof) && !datagram) {
          endBoth = false;
        }
        break;
      }
      shared->lastActive.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
      // In bulk the buffer itself may go to the writer's stage (a fresh one
      // from the pool comes back), which saves copying 64 KiB per write.
      // One call either way: each extra result kept across a suspension
      // grows the frame that every idle flow holds twice.
      if (!co_await to->WritePooled(StagePool(bulk), held->raw(), *n)) break;
      if (!datagram && !bulk && *n == held->size()) {
        bulk = true;
        held.emplace(*bulkBufferPool_);
      } else if (bulk && *n < PipeBufferSize) {
        bulk = false;
        held.emplace(bufferPool_);
      }
    }
    if (endBoth) {
      src->Close();
      dst->Close();
    }
  };
  using namespace asio::experimental::awaitable_operators;
  co_await (copy(src, dst) && copy(dst, src));
  src->Close();
  dst->Close();
}

}  // namespace zv::ksocks
