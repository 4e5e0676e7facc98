/*
 * Runs a SOCKS5 conversation from accept to close. Serve accepts sockets and gives each one its
 * own ServeConn task, which negotiates a method, authenticates, parses one request and passes it
 * to handleRequest; that applies the rewriter, then the rules, and picks the handler for the
 * command. The steps consume the same stream, so they can't be reordered. Failures travel back as
 * Results, some of them after a reply has gone to the client.
 */
#include "socks5/server.h"

#include <typeinfo>

#include "socks5/read_ahead_conn.h"
#include "socks5/statute/message.h"
#include "socks5/statute/method.h"
#include "util/net_conn.h"
#include "util/runtime.h"

namespace zv::socks5 {

using statute::Wrap;

namespace {

// Closes the client connection on every way out of ServeConn.
struct CloseOnExit {
  ConnPtr c;
  ~CloseOnExit() {
    if (c) c->Close();
  }
};

// The executor under a strand, so each helper task gets a strand of its own
// rather than one nested in its parent's. (asio's target<T>() casts without
// looking at the type, so the type is checked first.)
Executor BaseExecutor(const Executor& ex) {
  // The two checks cover a strand over the type-erased Executor and one over the io_context's own
  // executor type; anything else is returned unchanged.
  if (ex.target_type() == typeid(asio::strand<Executor>))
    return ex.target<asio::strand<Executor>>()->get_inner_executor();
  if (ex.target_type() == typeid(asio::strand<asio::io_context::executor_type>))
    return ex.target<asio::strand<asio::io_context::executor_type>>()->get_inner_executor();
  return ex;
}

std::string AddrText(const zv::Addr& a) { return a.network.empty() ? "" : a.ToString(); }

}  // namespace

std::shared_ptr<Server> NewServer(std::vector<Option> opts) {
  ServerOptions o;
  o.bufferPool = bufferpool::NewPool();
  o.rules = NewPermitAll();
  o.logger = NewStdLogger();
  for (auto& opt : opts)
    if (opt) opt(o);
  // An option that set nothing back leaves the default in place.
  if (!o.bufferPool) o.bufferPool = bufferpool::NewPool();
  if (!o.rules) o.rules = NewPermitAll();
  if (!o.logger) o.logger = NewStdLogger();
  // The authenticators are chosen after the options have run, so WithCredential works in any
  // position. An explicit method list wins: credentials then add no authenticator here.
  if (o.authMethods.empty() && o.credentials)
    o.authMethods.push_back(std::make_shared<UserPassAuthenticator>(o.credentials));
  if (o.authMethods.empty()) o.authMethods.push_back(std::make_shared<NoAuthAuthenticator>());
  return std::make_shared<Server>(std::move(o));
}

void Server::goFunc(const Executor& ex, std::function<Task<void>()> fn) {
  // Submit gets a copy of fn, so after a refusal the original is still whole and can be moved into
  // Spawn.
  if (o_.gPool && o_.gPool->Submit(fn)) return;
  Spawn(ex, std::move(fn));
}

Task<Result<void>> Server::ServeConn(ConnPtr client) {
  // Keeps the Server alive across the suspensions below; shared_from_this needs it to be owned by
  // a shared_ptr, as NewServer arranges.
  auto self = shared_from_this();
  // The messages are read through a buffer; what the client sent behind them
  // stays there for the relay.
  ConnPtr conn = std::make_shared<ReadAheadConn>(std::move(client));
  // Closing the wrapper closes the client. The guard lives in the coroutine frame, so it fires
  // after the awaited handler has finished.
  CloseOnExit closer{conn};
  const Executor ex = BaseExecutor(co_await asio::this_coro::executor);

  auto mr = co_await statute::ParseMethodRequest(*conn);
  if (!mr) co_return Err(mr.error());
  if (mr->Ver != statute::VersionSocks5) co_return Err(statute::ErrNotSupportVersion());

  const std::string user_addr = AddrText(conn->RemoteAddr());

  std::optional<AuthContext> auth;
  // The outer loop runs over the server's list, so the server's preference decides: with codes 2
  // and 0 configured and a client offering 0, 2, code 2 runs. A failed authentication ends the
  // connection without trying the next authenticator.
  for (auto& a : o_.authMethods) {
    for (uint8_t m : mr->Methods) {
      if (a->GetCode() != m) continue;
      auto r = co_await a->Authenticate(*conn, user_addr);
      if (!r) co_return Err(Wrap("failed to authenticate: ", r.error()));
      auth = std::move(*r);
      break;
    }
    if (auth) break;
  }
  if (!auth) {
    auto none = statute::MethodReply{statute::VersionSocks5, statute::MethodNoAcceptable}.Bytes();
    (void)co_await conn->Write(none);
    co_return Err(Wrap("failed to authenticate: ", statute::ErrNoSupportedAuth()));
  }

  auto msg = co_await statute::ParseRequest(*conn);
  if (!msg) {
    // Of the parse failures, an unknown address type alone is answered here. If that reply can't
    // be written, the write error is returned in place of the parse error.
    if (statute::IsErr(msg.error(), statute::kCodeUnrecognizedAddrType)) {
      if (auto w = co_await SendReply(*conn, statute::RepAddrTypeNotSupported); !w)
        co_return Err(Wrap("failed to send reply ", w.error()));
    }
    co_return Err(Wrap("failed to read destination address, ", msg.error()));
  }

  switch (msg->Command) {
    case statute::CommandConnect:
    case statute::CommandBind:
    case statute::CommandAssociate: {
      Request req;
      // Moves the wire fields into the base part of req. msg is spent after this, and DstAddr must
      // be in place before it is copied to RawDestAddr below.
      static_cast<statute::Request&>(req) = std::move(*msg);
      req.AuthContext = std::move(*auth);
      req.LocalAddr = conn->LocalAddr();
      req.RemoteAddr = conn->RemoteAddr();
      req.RawDestAddr = req.DstAddr;
      // This has to be the buffered wrapper, not the connection under it: payload sent right
      // behind the request may already sit in the buffer and would be lost to the relay.
      req.Conn = conn;
      co_return co_await handleRequest(std::move(req), ex);
    }
    default:
      if (auto w = co_await SendReply(*conn, statute::RepCommandNotSupported); !w)
        co_return Err(Wrap("failed to send reply, ", w.error()));
      co_return Err("unrecognized command[" + std::to_string(msg->Command) + "]");
  }
}

Task<Result<void>> Server::handleRequest(Request req, Executor ex) {
  Context ctx;  // never cancelled unless the rewriter hands on another
  // Set before the rewriter runs, so that it sees the client's destination and DestAddr is filled
  // even without a rewriter.
  req.DestAddr = req.RawDestAddr;
  if (o_.rewriter) std::tie(ctx, req.DestAddr) = o_.rewriter->Rewrite(ctx, req);

  auto [rule_ctx, ok] = o_.rules->Allow(ctx, req);
  if (!ok) {
    if (auto w = co_await SendReply(*req.Conn, statute::RepRuleFailure); !w)
      co_return Err(Wrap("failed to send reply, ", w.error()));
    co_return Err("bind to " + req.RawDestAddr.String() + " blocked by rules");
  }
  ctx = rule_ctx;

  switch (req.Command) {
    case statute::CommandConnect:
      co_return co_await handleConnect(ctx, req, ex);
    case statute::CommandBind:
      co_return co_await handleBind(ctx, req);
    default:
      co_return co_await handleAssociate(ctx, req, ex);
  }
}

Task<Result<void>> Server::Proxy(ConnPtr dst, ConnPtr src) {
  auto pool = o_.bufferPool;
  Result<void> res;
  {
    bufferpool::Borrowed buf(*pool);
    auto span = buf.span();
    for (;;) {
      auto n = co_await src->Read(span);
      if (!n) {
        // End of stream arrives as the kEof error and leaves res a success; a read of zero bytes
        // is not an end and just reads again.
        if (!n.error().is(Errc::kEof)) res = Err(n.error());
        break;
      }
      if (*n == 0) continue;
      auto w = co_await dst->Write(span.first(*n));
      if (!w) {
        res = Err(w.error());
        break;
      }
    }
  }
  // Either direction ending ends the other: there is no half-close.
  dst->Close();
  src->Close();
  co_return res;
}

Task<Result<void>> SendReply(Connection& w, uint8_t rep, std::optional<zv::Addr> bind) {
  statute::Reply reply;
  reply.Response = rep;
  reply.BndAddr.AddrType = statute::ATYPIPv4;
  reply.BndAddr.IP = statute::IPAddress::V4(std::array<uint8_t, 4>{}.data());
  reply.BndAddr.Port = 0;
  if (rep == statute::RepSuccess) {
    if (bind && (bind->network.starts_with("tcp") || bind->network.starts_with("udp"))) {
      reply.BndAddr = statute::AddrSpec::FromAddr(*bind);
    } else {
      reply.Response = statute::RepAddrTypeNotSupported;
    }
  }
  auto bytes = reply.Bytes();
  auto r = co_await w.Write(bytes);
  if (!r) co_return Err(r.error());
  co_return Result<void>{};
}

Task<Result<asio::ip::tcp::acceptor>> ListenTCP(std::string address, CancelToken tok) {
  const Executor ex = BaseExecutor(co_await asio::this_coro::executor);
  auto fail = [&](const std::string& why) { return Err("listen tcp " + address + ": " + why); };
  auto hp = SplitHostPort(address);
  if (!hp) co_return Err(hp.error());

  std::vector<asio::ip::tcp::endpoint> candidates;
  std::error_code ec;
  if (hp->first.empty()) {
    // All addresses: IPv6 dual-stack first, IPv4 where IPv6 is missing.
    candidates = {{asio::ip::address_v6::any(), hp->second},
                  {asio::ip::address_v4::any(), hp->second}};
  } else if (auto ip = asio::ip::make_address(hp->first, ec); !ec) {
    candidates = {{ip, hp->second}};
  } else {
    asio::ip::tcp::resolver res(ex);
    auto r = co_await UntilCancelled(
        tok, res.async_resolve(hp->first, std::to_string(hp->second), use_nothrow));
    if (!r) co_return Err(CancelledError());
    auto& [rec, results] = *r;
    if (rec) co_return fail("lookup " + hp->first + ": " + rec.message());
    for (auto& e : results) candidates.push_back(e.endpoint());
    if (candidates.empty()) co_return fail("lookup " + hp->first + ": no such host");
  }

  // Holds the reason of the latest failed candidate, which is the one reported: if IPv6 can't be
  // opened and the IPv4 bind then fails, the caller reads the IPv4 reason.
  std::string last = "no address";
  for (auto& ep : candidates) {
    asio::ip::tcp::acceptor ln(ex);
    ln.open(ep.protocol(), ec);
    if (ec) {
      last = ec.message();
      continue;
    }
    ln.set_option(asio::socket_base::reuse_address(true), ec);  // SO_REUSEADDR before bind
    if (!ec && ep.address().is_v6() && ep.address().is_unspecified())
      ln.set_option(asio::ip::v6_only(false), ec);
    // ec carries the first failure past the remaining steps. On continue, ln is destroyed and its
    // socket closed before the next candidate is tried.
    if (!ec) ln.bind(ep, ec);
    if (!ec) ln.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      last = ec.message();
      continue;
    }
    co_return std::move(ln);
  }
  co_return fail(last);
}

Task<Result<void>> Server::Serve(asio::ip::tcp::acceptor& ln, CancelToken tok) {
  auto self = shared_from_this();
  const Executor ex = BaseExecutor(co_await asio::this_coro::executor);
  for (;;) {
    // An empty r means tok was cancelled, while a filled one carries accept's own error code. New
    // sockets are created on the base executor, so they don't share Serve's strand.
    auto r = co_await UntilCancelledOp<void(std::error_code, asio::ip::tcp::socket)>(
        tok, [&ln, &ex](auto h) { ln.async_accept(ex, std::move(h)); });
    if (!r) {
      std::error_code ec;
      ln.close(ec);
      co_return Err(CancelledError());
    }
    auto& [ec, sock] = *r;
    if (ec) {
      std::error_code ignored;
      ln.close(ignored);
      co_return Err(FromErrorCode(ec));
    }
    auto tcp = std::make_shared<TcpConn>(std::move(sock));
    // Replies and relayed bytes go out as they come: a small write must not
    // wait for the client's acknowledgement of the previous one.
    tcp->SetNoDelay(true);
    ConnPtr conn = tcp;
    // The lambda's captures live in the closure object, not in the coroutine's frame, so whatever
    // runs the function must keep it until the task ends.
    goFunc(ex, [self, conn]() -> Task<void> { (void)co_await self->ServeConn(conn); });
  }
}

Task<Result<void>> Server::ListenAndServe(std::string address, CancelToken tok) {
  auto ln = co_await ListenTCP(address, tok);
  if (!ln) co_return Err(ln.error());
  // The acceptor lives in this frame and Serve holds a reference to it, so Serve has to be awaited
  // here.
  co_return co_await Serve(*ln, tok);
}

}  // namespace zv::socks5
