/*
 * Supplies what end-to-end SOCKS5 tests share: byte and address builders, loopback servers that
 * run as coroutines on the caller's runtime, a blocking client that speaks the protocol by hand,
 * and a dialer that records its calls. Each server binds port 0 in its constructor and stores the
 * port the system chose, so it can be reached as soon as the object exists. The server tasks share
 * ownership of their sockets and do not touch the server object itself. The long-running ones are
 * told to end when the destructor cancels their stop token.
 */
#include "test_support.h"

#include <sys/socket.h>
#include <sys/time.h>

namespace s5test {

using namespace zv;
using asio::ip::tcp;
using asio::ip::udp;
namespace st = zv::socks5::statute;

Bytes B(std::initializer_list<int> v) {
  Bytes out;
  for (int x : v) out.push_back(uint8_t(x));
  return out;
}
Bytes Cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
Bytes Str(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Accepts either family and sets the type from the parsed address, so "::1" yields the IPv6 type.
// The text must be a valid address, because the parse result is used unchecked.
st::AddrSpec V4(const std::string& ip, int port) {
  st::AddrSpec a;
  a.IP = *st::IPAddress::Parse(ip);
  a.AddrType = a.IP.To4() ? st::ATYPIPv4 : st::ATYPIPv6;
  a.Port = port;
  return a;
}
st::AddrSpec Name(const std::string& name, int port) {
  st::AddrSpec a;
  a.FQDN = name;
  a.AddrType = st::ATYPDomain;
  a.Port = port;
  return a;
}

SocksServer::SocksServer(Runtime& rt, std::shared_ptr<socks5::Server> srv) : srv_(std::move(srv)) {
  auto ln = RunSync(rt, socks5::ListenTCP("127.0.0.1:0"));
  EXPECT_TRUE(ln) << ln.error().msg;
  auto acc = std::make_shared<tcp::acceptor>(std::move(*ln));
  port_ = acc->local_endpoint().port();
  auto p = std::make_shared<std::promise<Result<void>>>();
  done_ = p->get_future();
  auto started = std::make_shared<std::promise<void>>();
  Spawn(rt.Exec(), [srv = srv_, acc, p, started, tok = stop_.Token()]() -> Task<void> {
    started->set_value();
    p->set_value(co_await srv->Serve(*acc, tok));
  });
  started->get_future().wait();  // so tests can count the tasks that run beside it
}

SocksServer::~SocksServer() {
  // Cancelling must come before the wait: with Serve still accepting, the wait would run its full
  // 10 seconds and fail the test.
  stop_.Cancel();
  EXPECT_EQ(done_.wait_for(10s), std::future_status::ready);
}

OneShot::OneShot(Runtime& rt, std::shared_ptr<socks5::Server> srv) {
  auto acc = std::make_shared<tcp::acceptor>(rt.Context(),
                                             tcp::endpoint{asio::ip::make_address("127.0.0.1"), 0});
  port_ = acc->local_endpoint().port();
  auto p = std::make_shared<std::promise<Result<void>>>();
  done_ = p->get_future();
  Spawn(rt.Exec(), [srv, acc, p]() -> Task<void> {
    auto [ec, s] = co_await acc->async_accept(use_nothrow);
    if (ec) {
      p->set_value(Err(ec.message()));
      co_return;
    }
    p->set_value(co_await srv->ServeConn(std::make_shared<TcpConn>(std::move(s))));
  });
}

// A ready result is taken out of the future by get(), so it can be fetched only once; after a
// timeout the future is still valid and Wait() may be called again.
Result<void> OneShot::Wait() {
  if (done_.wait_for(10s) != std::future_status::ready) return Err("ServeConn did not return");
  return done_.get();
}

HttpServer::HttpServer(Runtime& rt, std::string body) {
  auto acc = std::make_shared<tcp::acceptor>(rt.Context(),
                                             tcp::endpoint{asio::ip::make_address("127.0.0.1"), 0});
  port_ = acc->local_endpoint().port();
  Spawn(rt.Exec(), [acc, body, tok = stop_.Token(), ex = rt.Exec()]() -> Task<void> {
    for (;;) {
      // No value means the token was cancelled; otherwise element 0 is the accept error and
      // element 1 the socket. Either failure ends the loop.
      auto r = co_await UntilCancelled(tok, acc->async_accept(use_nothrow));
      if (!r || std::get<0>(*r)) co_return;
      auto conn = std::make_shared<TcpConn>(std::move(std::get<1>(*r)));
      Spawn(ex, [conn, body]() -> Task<void> {
        std::string req;
        std::array<uint8_t, 1024> buf;
        // The blank line may be split across two reads, so the whole text so far is searched. At
        // 64 KiB the loop stops looking and the answer is sent anyway.
        while (req.find("\r\n\r\n") == std::string::npos && req.size() < 65536) {
          auto n = co_await conn->Read(buf);
          if (!n) co_return;
          req.append(reinterpret_cast<char*>(buf.data()), *n);
        }
        std::string resp = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                           "\r\nConnection: close\r\n\r\n" + body;
        (void)co_await conn->Write(
            std::span(reinterpret_cast<const uint8_t*>(resp.data()), resp.size()));
        conn->Close();
      });
    }
  });
}

HttpServer::~HttpServer() { stop_.Cancel(); }

UdpEcho::UdpEcho(Runtime& rt) {
  auto sock = std::make_shared<udp::socket>(rt.Context(),
                                            udp::endpoint{asio::ip::make_address("127.0.0.1"), 0});
  port_ = sock->local_endpoint().port();
  auto started = std::make_shared<std::promise<void>>();
  auto ready = started->get_future();
  Spawn(rt.Exec(), [sock, started, count = count_, tok = stop_.Token()]() -> Task<void> {
    started->set_value();
    std::array<uint8_t, 65536> buf;
    for (;;) {
      udp::endpoint from;
      auto r = co_await UntilCancelled(
          tok, sock->async_receive_from(asio::buffer(buf), from, use_nothrow));
      if (!r) co_return;
      auto [ec, n] = *r;
      if (ec) continue;
      // Counted before the reply goes out, so once a client has its echo, its datagram is already
      // in the count.
      ++*count;
      std::string out = "echo:" + std::string(reinterpret_cast<char*>(buf.data()), n);
      co_await sock->async_send_to(asio::buffer(out), from, use_nothrow);
    }
  });
  ready.wait();
}

UdpEcho::~UdpEcho() { stop_.Cancel(); }

Client::Client(uint16_t port, const std::string& host) {
  sock_.connect({asio::ip::make_address(host), port});
  timeval tv{10, 0};
  ::setsockopt(sock_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

void Client::Write(const Bytes& b) { asio::write(sock_, asio::buffer(b)); }

// May return fewer than n bytes when the stream ends or fails, so callers compare the size.
Bytes Client::Read(std::size_t n) {
  Bytes out(n);
  std::error_code ec;
  std::size_t got = asio::read(sock_, asio::buffer(out), ec);
  out.resize(got);
  return out;
}

// Blocks until there is a byte or the connection ends. A byte that arrives is consumed and lost,
// and a reset counts as an end too.
bool Client::AtEof() {
  uint8_t b;
  std::error_code ec;
  std::size_t n = sock_.read_some(asio::buffer(&b, 1), ec);
  return n == 0 && (ec == asio::error::eof || ec == asio::error::connection_reset);
}

// Returns the method the server picked, 0xff included; no value means a short reply or a wrong
// version. The count is sent as one byte, so at most 255 methods fit.
std::optional<uint8_t> Client::Negotiate(const Bytes& methods) {
  Write(Cat(B({5, int(methods.size())}), methods));
  auto r = Read(2);
  if (r.size() != 2 || r[0] != 5) return std::nullopt;
  return r[1];
}

std::optional<st::Reply> Client::ReadReply() {
  // VER REP RSV ATYP, then the address by ATYP.
  auto head = Read(4);
  if (head.size() != 4) return std::nullopt;
  Bytes rest;
  if (head[3] == st::ATYPIPv4)
    rest = Read(6);
  else if (head[3] == st::ATYPIPv6)
    rest = Read(18);
  else if (head[3] == st::ATYPDomain) {
    // The length byte is kept in front for ParseReply; a name of 6 bytes means 8 more to read,
    // with the port.
    auto l = Read(1);
    if (l.size() != 1) return std::nullopt;
    rest = Cat(l, Read(l[0] + 2));
  }
  auto r = st::ParseReply(Cat(head, rest));
  if (!r) return std::nullopt;
  return *r;
}

std::optional<st::Reply> Client::Request(uint8_t cmd, const st::AddrSpec& dst) {
  st::Request req;
  req.Command = cmd;
  req.DstAddr = dst;
  Write(req.Bytes());
  return ReadReply();
}

// The returned function keeps a pointer to this log, so the log must outlive it and the dials it
// started.
DialFunc DialLog::Func() {
  return [this](std::string network, std::string address,
                const CancelToken& tok) -> Task<Result<ConnPtr>> {
    std::string fail_text;
    {
      // The lock ends with this block, before the co_await below: a coroutine may resume on
      // another thread, and a std::mutex must be unlocked by the thread that locked it.
      std::lock_guard lk(mu);
      calls.emplace_back(network, address);
      fail_text = fail;
    }
    if (!fail_text.empty()) co_return Err(fail_text);
    const DialOptions plain;  // not a temporary: see dialTarget
    auto c = co_await Dial(network, address, plain, tok);
    if (!c) co_return c;
    auto t = std::make_shared<Tracked>(*c, closes);
    if (hide_local) t->local_override_ = Addr{};
    co_return ConnPtr(t);
  };
}

}  // namespace s5test
