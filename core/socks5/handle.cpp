// CONNECT, BIND and UDP ASSOCIATE.
#include "socks5/handle.h"

#include <algorithm>
#include <asio/experimental/concurrent_channel.hpp>
#include <atomic>
#include <cctype>
#include <mutex>
#include <unordered_map>

#include "socks5/server.h"
#include "socks5/statute/datagram.h"
#include "util/event.h"
#include "util/net_conn.h"
#include "util/runtime.h"

namespace zv::socks5 {

using asio::ip::udp;
using statute::Wrap;

namespace detail {

uint8_t ReplyCodeForDialError(std::string_view msg) {
  // System error texts differ in case between platforms ("Connection refused"),
  // so the words are looked for regardless of case.
  std::string lower(msg);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return char(std::tolower(c)); });
  if (lower.find("refused") != std::string::npos) return statute::RepConnectionRefused;
  if (lower.find("network is unreachable") != std::string::npos)
    return statute::RepNetworkUnreachable;
  return statute::RepHostUnreachable;
}

bool SenderAllowed(const statute::AddrSpec& dst, const statute::IPAddress& client,
                   const udp::endpoint& sender) {
  auto from = statute::IPAddress::FromAsio(sender.address());
  if (!dst.IP.IsUnspecified()) {
    // A name (no IP) matches no sender.
    if (!from.Equal(dst.IP)) return false;
  } else if (!client.empty() && !from.Equal(client)) {
    // The request left the sender open: only the client that holds the
    // association may use its relay, not anyone who can reach the port.
    return false;
  }
  if (dst.Port != 0 && sender.port() != dst.Port) return false;
  return true;
}

std::string EndpointText(const udp::endpoint& ep) {
  return statute::JoinHostPort(statute::IPAddress::FromAsio(ep.address()).String(), ep.port());
}

std::string FlowKey(const udp::endpoint& sender, const statute::AddrSpec& dst) {
  return EndpointText(sender) + "--" + dst.String();
}

}  // namespace detail

namespace {

// The association's UDP socket, shared by the relay task (receiving) and the
// reply tasks (sending). Close may come from any task. A shut-down datagram
// socket does not wake a pending non-blocking receive, so the receive is raced
// against a close signal instead and cancelled on the relay's own strand; the
// descriptor goes with the last owner, when no operation can still use it.
class RelaySocket {
 public:
  explicit RelaySocket(udp::socket s) : sock_(std::move(s)), closed_ev_(sock_.get_executor()) {}
  ~RelaySocket() {
    std::error_code ec;
    sock_.close(ec);
  }

  Task<Result<std::size_t>> ReceiveFrom(std::span<uint8_t> buf, udp::endpoint& from) {
    using namespace asio::experimental::awaitable_operators;
    if (closed_) co_return Err(ClosedError());
    auto r = co_await (
        sock_.async_receive_from(asio::buffer(buf.data(), buf.size()), from, use_nothrow) ||
        closed_ev_.Wait());
    if (r.index() == 1 || closed_) co_return Err(ClosedError());
    auto [ec, n] = std::get<0>(r);
    if (ec) co_return Err(FromErrorCode(ec));
    co_return n;
  }

  Task<Result<std::size_t>> SendTo(std::span<const uint8_t> head, std::span<const uint8_t> body,
                                   const udp::endpoint& to) {
    if (closed_) co_return Err(ClosedError());
    std::array<asio::const_buffer, 2> bufs{asio::buffer(head.data(), head.size()),
                                           asio::buffer(body.data(), body.size())};
    auto [ec, n] = co_await sock_.async_send_to(bufs, to, use_nothrow);
    if (ec) co_return Err(FromErrorCode(ec));
    co_return n;
  }

  void Close() {
    if (closed_.exchange(true)) return;
    closed_ev_.Close();
  }

  // Completes once Close has been called.
  Task<void> WaitClosed() { (void)co_await closed_ev_.Wait(); }

  zv::Addr LocalAddr() const {
    std::error_code ec;
    auto ep = sock_.local_endpoint(ec);
    return ec ? zv::Addr{} : zv::Addr::Udp(ep);
  }

 private:
  udp::socket sock_;
  Event closed_ev_;
  std::atomic<bool> closed_{false};
};

// All local addresses, system-chosen port: IPv6 dual-stack where there is
// IPv6, else IPv4.
Result<udp::socket> OpenRelaySocket(const Executor& ex) {
  std::error_code ec;
  {
    udp::socket s(ex);
    s.open(udp::v6(), ec);
    if (!ec) s.set_option(asio::ip::v6_only(false), ec);
    if (!ec) s.bind({asio::ip::address_v6::any(), 0}, ec);
    if (!ec) s.non_blocking(true, ec);  // set once, before the tasks share it
    if (!ec) return s;
  }
  udp::socket s(ex);
  s.open(udp::v4(), ec);
  if (!ec) s.bind({asio::ip::address_v4::any(), 0}, ec);
  if (!ec) s.non_blocking(true, ec);
  if (ec) return Err(FromErrorCode(ec));
  return s;
}

}  // namespace

struct Server::Flow {
  ConnPtr target;
  udp::endpoint sender;
  std::vector<uint8_t> header;  // of the flow's first datagram, as the client sent it
};

struct Server::Association {
  std::shared_ptr<RelaySocket> sock;
  Context ctx;
  statute::AddrSpec dst;      // the request's destination
  statute::IPAddress client;  // the control connection's peer, if known
  std::mutex mu;
  std::unordered_map<std::string, std::shared_ptr<Flow>> flows;
};

Task<Result<ConnPtr>> Server::dialTarget(const Context& ctx, std::string network,
                                         std::string address) {
  if (o_.dial) co_return co_await o_.dial(std::move(network), std::move(address), ctx);
  // A named local: g++ 12 destroys an aggregate temporary bound to a coroutine's
  // reference parameter twice when it sits in the co_await expression.
  const DialOptions plain;
  co_return co_await Dial(network, address, plain, ctx);
}

Task<Result<void>> Server::handleConnect(Context ctx, Request& req, Executor ex) {
  const std::string target_text = req.DestAddr.String();
  Result<ConnPtr> dialled;
  if (o_.dialWithRequest)
    dialled = co_await o_.dialWithRequest("tcp", target_text, req, ctx);
  else
    dialled = co_await dialTarget(ctx, "tcp", target_text);
  if (!dialled) {
    uint8_t code = detail::ReplyCodeForDialError(dialled.error().msg);
    if (auto w = co_await SendReply(*req.Conn, code); !w)
      co_return Err(Wrap("failed to send reply, ", w.error()));
    co_return Err("connect to " + req.RawDestAddr.String() + " failed, " + dialled.error().msg);
  }
  ConnPtr target = *dialled;
  if (auto w = co_await SendReply(*req.Conn, statute::RepSuccess, target->LocalAddr()); !w) {
    target->Close();
    co_return Err(Wrap("failed to send reply, ", w.error()));
  }

  using Channel = asio::experimental::concurrent_channel<void(std::error_code, Result<void>)>;
  auto results = std::make_shared<Channel>(ex, 2);
  auto self = shared_from_this();
  ConnPtr client = req.Conn;
  goFunc(ex, [self, results, target, client]() -> Task<void> {
    results->try_send(std::error_code{}, co_await self->Proxy(target, client));
  });
  goFunc(ex, [self, results, target, client]() -> Task<void> {
    results->try_send(std::error_code{}, co_await self->Proxy(client, target));
  });
  for (int i = 0; i < 2; ++i) {
    auto [ec, r] = co_await results->async_receive(use_nothrow);
    if (ec) r = Err(FromErrorCode(ec));
    if (!r) {
      target->Close();
      co_return r;
    }
  }
  target->Close();
  co_return Result<void>{};
}

Task<Result<void>> Server::handleBind(Context, Request& req) {
  if (auto w = co_await SendReply(*req.Conn, statute::RepCommandNotSupported); !w)
    co_return Err(Wrap("failed to send reply: ", w.error()));
  co_return Result<void>{};
}

Task<Result<void>> Server::handleAssociate(Context ctx, Request& req, Executor ex) {
  auto opened = OpenRelaySocket(ex);
  if (!opened) {
    if (auto w = co_await SendReply(*req.Conn, statute::RepServerFailure); !w)
      co_return Err(Wrap("failed to send reply, ", w.error()));
    co_return Err(Wrap("listen udp failed, ", opened.error()));
  }
  auto a = std::make_shared<Association>();
  a->sock = std::make_shared<RelaySocket>(std::move(*opened));
  a->ctx = ctx;
  a->dst = req.DestAddr;
  if (!req.RemoteAddr.network.empty()) a->client = statute::IPAddress::FromAsio(req.RemoteAddr.ip);

  const zv::Addr local = a->sock->LocalAddr();
  Errorf(*o_.logger, "client want to used addr {}, listen addr: {}", req.DestAddr.String(),
         local.ToString());
  if (auto w = co_await SendReply(*req.Conn, statute::RepSuccess, local); !w) {
    a->sock->Close();
    co_return Err(Wrap("failed to send reply, ", w.error()));
  }

  auto self = shared_from_this();
  goFunc(ex, [self, a, ex]() -> Task<void> { co_await self->relay(a, ex); });

  // The association lives as long as the control connection: whatever the
  // client sends on it is read and dropped until it ends.
  Result<void> res;
  {
    bufferpool::Borrowed buf(*o_.bufferPool);
    for (;;) {
      auto n = co_await req.Conn->Read(buf.span());
      if (n) continue;
      if (!n.error().is(Errc::kEof) && !n.error().is(Errc::kClosed)) res = Err(n.error());
      break;
    }
  }
  a->sock->Close();
  co_return res;
}

Task<void> Server::relay(std::shared_ptr<Association> a, Executor ex) {
  auto pool = o_.bufferPool;
  {
    bufferpool::Borrowed buf(*pool);
    udp::endpoint sender;
    for (bool running = true; running;) {
      auto n = co_await a->sock->ReceiveFrom(buf.span(), sender);
      if (!n) {
        if (n.error().is(Errc::kEof) || n.error().is(Errc::kClosed)) break;
        continue;  // e.g. an ICMP error reported on the socket
      }
      auto dg = statute::ParseDatagram(buf.span().first(*n));
      if (!dg) continue;
      if (!detail::SenderAllowed(a->dst, a->client, sender)) continue;

      const std::string key = detail::FlowKey(sender, dg->DstAddr);
      std::shared_ptr<Flow> flow;
      {
        std::lock_guard lk(a->mu);
        if (auto it = a->flows.find(key); it != a->flows.end()) flow = it->second;
      }
      if (!flow) {
        const std::string dest = dg->DstAddr.String();
        auto target = co_await dialTarget(a->ctx, "udp", dest);
        if (!target) {
          Errorf(*o_.logger, "connect to {} failed, {}", dest, target.error().msg);
          continue;
        }
        flow = std::make_shared<Flow>();
        flow->target = *target;
        flow->sender = sender;
        flow->header = dg->Header().value_or(std::vector<uint8_t>{});
        {
          std::lock_guard lk(a->mu);
          a->flows[key] = flow;
        }
        auto self = shared_from_this();
        goFunc(ex,
               [self, a, key, flow]() -> Task<void> { co_await self->replyTask(a, key, flow); });
      }
      if (auto w = co_await flow->target->Write(dg->Data); !w) {
        Errorf(*o_.logger, "write data to remote server {} failed, {}",
               flow->target->RemoteAddr().ToString(), w.error().msg);
        running = false;
      }
    }
  }
  a->sock->Close();
  std::vector<std::shared_ptr<Flow>> flows;
  {
    std::lock_guard lk(a->mu);
    for (auto& [k, f] : a->flows) flows.push_back(f);
  }
  for (auto& f : flows) f->target->Close();
}

Task<void> Server::replyTask(std::shared_ptr<Association> a, std::string key,
                             std::shared_ptr<Flow> f) {
  auto pool = o_.bufferPool;
  {
    bufferpool::Borrowed buf(*pool);
    for (;;) {
      // The flow ends with its association even when its target's Close does
      // not wake a pending read (a shut-down UDP socket does not).
      using namespace asio::experimental::awaitable_operators;
      auto raced = co_await (f->target->Read(buf.span()) || a->sock->WaitClosed());
      if (raced.index() == 1) break;
      auto n = std::get<0>(std::move(raced));
      if (!n) {
        if (!n.error().is(Errc::kEof) && !n.error().is(Errc::kClosed))
          Errorf(*o_.logger, "read data from remote {} failed, {}",
                 f->target->RemoteAddr().ToString(), n.error().msg);
        break;
      }
      auto s = co_await a->sock->SendTo(f->header, buf.span().first(*n), f->sender);
      if (!s) {
        Errorf(*o_.logger, "write data to client {} failed, {}", detail::EndpointText(f->sender),
               s.error().msg);
        break;
      }
    }
  }
  f->target->Close();
  std::lock_guard lk(a->mu);
  if (auto it = a->flows.find(key); it != a->flows.end() && it->second == f) a->flows.erase(it);
}

}  // namespace zv::socks5
