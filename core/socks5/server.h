#pragma once
// The SOCKS5 engine: serves one accepted client connection at a time through
// ServeConn, on any zv::Connection, and makes every outgoing connection through
// the dial function its owner gives it.
//
// Using it (the tunnel's local SOCKS5 front does exactly this):
//
//   auto srv = zv::socks5::NewServer(zv::socks5::WithDial(
//       [](std::string network, std::string address, const zv::CancelToken& tok)
//           -> zv::Task<zv::Result<zv::ConnPtr>> { ... open a tunnel stream ... }));
//   auto ln = co_await zv::socks5::ListenTCP("127.0.0.1:1080");   // SO_REUSEADDR
//   if (!ln) { ...log "Failed to start SOCKS5 server: " + ln.error().msg...; }
//   auto end = co_await srv->Serve(*ln, token);   // returns when accept fails or token cancelled
//
// or, without an own listener, `co_await srv->ServeConn(conn)` per connection.
//
// What the engine does with a connection:
// - Method negotiation: the first configured authenticator whose code the client
//   offers runs (by default only "no authentication", method 0). Nothing in
//   common: 05 FF, then the connection closes. A version other than 5 (in the
//   method request or the request) is answered with nothing.
// - Requests pass the rule set (default: CONNECT, BIND and UDP ASSOCIATE all
//   allowed; refused: reply 2). Unknown command: reply 7. Unknown ATYP: reply 8.
// - CONNECT: dial(network "tcp", "host:port") with the destination exactly as the
//   client named it: a domain name arrives unresolved ("name:port"), IPv6 as
//   "[v6]:port". A dial error chooses the reply from its text (case does not
//   matter): "refused" -> 5, else "network is unreachable" -> 3, else 4 (so the
//   tunnel's "server not connected" gives 4). On success the reply carries the
//   dialled connection's LocalAddr(); that Addr must have network "tcp..." or
//   "udp...", or the reply becomes 8 (address type not supported). Then bytes are
//   copied both ways with pooled 32768-byte buffers; when either direction ends,
//   both connections are closed (no half-close).
// - BIND: reply 7 after the rule set.
// - UDP ASSOCIATE: a UDP relay socket on all addresses ([::] dual-stack, or
//   0.0.0.0 without IPv6) with a system-chosen port, named in the reply. Each
//   (client sender, destination) pair is one flow with its own
//   dial("udp", destination) connection, which must give one datagram per Read
//   and send one per Write; answers come back with the header of the flow's
//   first datagram. Datagrams are accepted only from the address:port the
//   request named (zero parts are not checked); when it names no address, only
//   from the control connection's client IP. A domain-name destination in the
//   request matches no sender. The association ends when the control connection
//   ends: the relay socket and every flow's connection are closed.
// - No step has a time limit; the owner ends a client by closing its connection.
//
// ServeConn always closes the client connection and returns the reason the
// client ended (texts like "failed to read destination address, ..."); the
// owner need not look at it. Every task the engine starts runs on the executor
// ServeConn was awaited on (a new strand each), and holds the Server alive.
// The dial function is called concurrently from many tasks; it receives a token
// that is never cancelled (unless a rewriter or rule set hands on another one).
// A flow's reply task stops reading its UDP connection when the association
// ends, by asio cancellation of the pending Read as well as by Close.
#include <memory>
#include <optional>
#include <string>

#include "socks5/auth.h"
#include "socks5/option.h"
#include "socks5/request.h"
#include "socks5/ruleset.h"
#include "socks5/statute/constants.h"
#include "util/cancel.h"
#include "util/connection.h"

namespace zv::socks5 {

class Server : public std::enable_shared_from_this<Server> {
 public:
  // Use NewServer.
  explicit Server(ServerOptions o) : o_(std::move(o)) {}

  const ServerOptions& Options() const { return o_; }

  // Serves one client connection to its end and always closes it.
  Task<Result<void>> ServeConn(ConnPtr conn);

  // Copies src into dst with a pooled buffer until src ends or a read or write
  // fails, then closes both. Returns the failure (none at a clean end of src).
  Task<Result<void>> Proxy(ConnPtr dst, ConnPtr src);

  // Accepts on ln and runs ServeConn for each connection on a task of its own,
  // until accepting fails or tok is cancelled; then closes ln and returns why.
  // Connections being served are not cut.
  Task<Result<void>> Serve(asio::ip::tcp::acceptor& ln, CancelToken tok = {});

  // ListenTCP, then Serve.
  Task<Result<void>> ListenAndServe(std::string address, CancelToken tok = {});

 private:
  Task<Result<void>> handleRequest(Request req, Executor ex);
  Task<Result<void>> handleConnect(Context ctx, Request& req, Executor ex);
  Task<Result<void>> handleBind(Context ctx, Request& req);
  Task<Result<void>> handleAssociate(Context ctx, Request& req, Executor ex);
  // Runs fn on the task pool, or on a new task when there is none or it refuses.
  void goFunc(const Executor& ex, std::function<Task<void>()> fn);
  Task<Result<ConnPtr>> dialTarget(const Context& ctx, std::string network, std::string address);

  struct Association;
  struct Flow;
  Task<void> relay(std::shared_ptr<Association> a, Executor ex);
  Task<void> replyTask(std::shared_ptr<Association> a, std::string key, std::shared_ptr<Flow> f);

  ServerOptions o_;
};

// Builds the server: defaults (buffer pool, rule set allowing all commands,
// discarding logger), then the options in order, then the authenticators
// (UserPassAuthenticator when only credentials were given, else NoAuthAuthenticator).
std::shared_ptr<Server> NewServer(std::vector<Option> opts);
template <typename... O>
std::shared_ptr<Server> NewServer(O&&... opts) {
  return NewServer(std::vector<Option>{Option(std::forward<O>(opts))...});
}

// Writes one reply: VER 5, the code, RSV 0 and the bound address. Only for code 0
// does `bind` count: a "tcp*" or "udp*" Addr gives IP and port (ATYP 1 for IPv4,
// 4 for IPv6); anything else turns the reply into code 8 with 0.0.0.0:0.
// Every other code carries 0.0.0.0:0.
Task<Result<void>> SendReply(Connection& w, uint8_t rep,
                             std::optional<zv::Addr> bind = std::nullopt);

// Opens a TCP listener on "host:port" (IPv6 host in brackets; an empty host
// listens on all addresses; a name is resolved) with SO_REUSEADDR set before
// bind. Errors read "listen tcp <address>: <reason>".
Task<Result<asio::ip::tcp::acceptor>> ListenTCP(std::string address, CancelToken tok = {});

}  // namespace zv::socks5
