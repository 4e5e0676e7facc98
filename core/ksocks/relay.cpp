// Flows from the IP stack: straight out for private and listed destinations,
// to the DNS interception for port 53, through a tunnel stream otherwise.
#include "ksocks/server.h"
#include "log/log.h"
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

}  // namespace

bool IsPrivateAddress(const asio::ip::address& a) { return IsPrivate(a); }

Task<void> Server::HandleTCP(ConnPtr conn) {
  const Addr d = conn->LocalAddr();
  if (IsPrivate(d.ip)) {
    log::Debug("dial tcp private ip {}", HostPort(d));
    co_await HandlerDirectConnection("tcp", HostPort(d), conn);
    co_return;
  }
  if (Router && Router->Contains(d.ip)) {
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
  auto remote = RemoteDNS();
  if (remote && Unmapped(*remote) != Unmapped(d.ip) && IsPrivate(d.ip)) {
    log::Debug("dial udp private ip {}", HostPort(d));
    co_await HandlerDirectConnection("udp", HostPort(d), conn);
    co_return;
  }
  if (Router && Router->Contains(d.ip)) {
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
  if (defaultDialer_) {
    auto dialed = co_await defaultDialer_->DialContext(tok, network, addr);
    dst = std::move(dialed);
  }
  if (!dst) {
    log::Error("HandlerDirectConnection Failed to dial: {}", dst.error().msg);
    src->Close();
    co_return;
  }
  co_await Dup2(src, *dst, network == "udp" ? udpTimeout : tcpTimeout);
}

Task<void> Server::Dup2(ConnPtr src, ConnPtr dst, std::chrono::seconds timeout) {
  struct Shared {
    std::atomic<int64_t> lastActive;
  };
  auto shared = std::make_shared<Shared>();
  shared->lastActive = Clock::now().time_since_epoch().count();
  auto copy = [this, shared, timeout](ConnPtr from, ConnPtr to) -> Task<void> {
    PooledBuffer buf(bufferPool_);
    for (;;) {
      from->SetReadDeadline(Clock::now() + timeout);
      auto n = co_await from->Read(buf.span());
      if (!n) {
        // The other direction may be busy: only a silence of both ends the flow.
        auto idle = Clock::now() - Clock::time_point(Clock::duration(shared->lastActive.load()));
        if (n.error().is(Errc::kTimeout) && idle < timeout) continue;
        break;
      }
      shared->lastActive = Clock::now().time_since_epoch().count();
      if (!co_await to->Write(std::span<const uint8_t>(buf.data(), *n))) break;
    }
  };
  using namespace asio::experimental::awaitable_operators;
  co_await (copy(src, dst) && copy(dst, src));
  src->Close();
  dst->Close();
}

}  // namespace zv::ksocks
