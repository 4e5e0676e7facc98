#include "util/net_conn.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>
#include <type_traits>

#include "util/sock_ops.h"

namespace zv {

std::string Addr::ToString() const {
  if (ip.is_v6()) return "[" + ip.to_string() + "]:" + std::to_string(port);
  return ip.to_string() + ":" + std::to_string(port);
}

Result<std::pair<std::string, uint16_t>> SplitHostPort(std::string_view hp) {
  std::string_view host, port;
  if (!hp.empty() && hp.front() == '[') {
    auto close = hp.find(']');
    if (close == std::string_view::npos) return Err("address " + std::string(hp) + ": missing ']' in address");
    host = hp.substr(1, close - 1);
    if (close + 1 >= hp.size() || hp[close + 1] != ':')
      return Err("address " + std::string(hp) + ": missing port in address");
    port = hp.substr(close + 2);
  } else {
    auto colon = hp.rfind(':');
    if (colon == std::string_view::npos) return Err("address " + std::string(hp) + ": missing port in address");
    host = hp.substr(0, colon);
    if (host.find(':') != std::string_view::npos)
      return Err("address " + std::string(hp) + ": too many colons in address");
    port = hp.substr(colon + 1);
  }
  unsigned p = 0;
  auto [ptr, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
  if (port.empty() || ec != std::errc() || ptr != port.data() + port.size() || p > 65535)
    return Err("address " + std::string(hp) + ": invalid port");
  return std::pair<std::string, uint16_t>{std::string(host), uint16_t(p)};
}

Result<Addr> Addr::Parse(std::string_view network, std::string_view hostport) {
  auto hp = SplitHostPort(hostport);
  if (!hp) return Err(hp.error());
  std::error_code ec;
  auto ip = asio::ip::make_address(hp->first, ec);
  if (ec) return Err("invalid IP address: " + hp->first);
  return Addr{std::string(network), ip, hp->second};
}

Task<Result<void>> ReadFull(Connection& c, std::span<uint8_t> buf) {
  std::size_t got = 0;
  while (got < buf.size()) {
    auto n = co_await c.Read(buf.subspan(got));
    if (!n) co_return Err(n.error());
    got += *n;
  }
  co_return Result<void>{};
}

// ---- TCP ----

namespace {

bool WouldBlock(const std::error_code& ec) {
  return ec == asio::error::would_block || ec == asio::error::try_again;
}

bool BeforeDeadline(TimePoint deadline) { return deadline == kNoDeadline || Clock::now() < deadline; }

// Calls done at once never give the executor back. A flow whose socket never
// runs dry would keep its thread from every other task, so after this many in
// a row the next call goes the asynchronous way, which resumes its caller
// through the executor's queue.
constexpr uint8_t kAtOnceInARow = 16;

bool MayGoAtOnce(std::atomic<uint8_t>& in_a_row) {
  const uint8_t n = uint8_t(in_a_row.load(std::memory_order_relaxed) + 1);
  in_a_row.store(n < kAtOnceInARow ? n : 0, std::memory_order_relaxed);
  return n < kAtOnceInARow;
}

}  // namespace

// One read or write that never waits (Linux asks it per call, MSG_DONTWAIT).
// nullopt: it would have to wait.
namespace {

std::optional<Result<std::size_t>> ReceiveNow(asio::ip::tcp::socket& s, std::span<uint8_t> buf) {
  std::error_code ec;
#ifdef MSG_DONTWAIT
  const auto r = ::recv(s.native_handle(), buf.data(), buf.size(), MSG_DONTWAIT);
  if (r > 0) return std::size_t(r);
  if (r == 0) return Err(FromErrorCode(asio::error::eof));
  ec = std::error_code(errno, asio::error::get_system_category());
#else
  std::size_t n = s.read_some(asio::buffer(buf.data(), buf.size()), ec);
  if (!ec) return n;
#endif
  if (WouldBlock(ec)) return std::nullopt;
  return Err(FromErrorCode(ec));
}

std::optional<Result<std::size_t>> SendNow(asio::ip::tcp::socket& s, std::span<const uint8_t> data) {
  std::error_code ec;
#ifdef MSG_DONTWAIT
  const auto r = ::send(s.native_handle(), data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  if (r >= 0) return std::size_t(r);
  ec = std::error_code(errno, asio::error::get_system_category());
#else
  std::size_t n = s.write_some(asio::buffer(data.data(), data.size()), ec);
  if (!ec) return n;
#endif
  if (WouldBlock(ec)) return std::nullopt;
  return Err(FromErrorCode(ec));
}

// Switched once, before the connection is shared: left to asio, the first
// asynchronous read and the first asynchronous write would each switch it and
// write the socket's state bits, a race when a reader and a writer start on
// two threads at once.
void SwitchNonBlocking(asio::ip::tcp::socket& s) {
  std::error_code ec;
  s.non_blocking(true, ec);
}

}  // namespace

TcpConn::TcpConn(asio::ip::tcp::socket s) : sock_(std::move(s)) {
  std::error_code ec;
  SwitchNonBlocking(sock_);
  auto r = sock_.remote_endpoint(ec);
  if (!ec) remote_ = Addr::Tcp(r);
}

TcpConn::TcpConn(asio::ip::tcp::socket s, const asio::ip::tcp::endpoint& peer)
    : sock_(std::move(s)), remote_(Addr::Tcp(peer)) {
  SwitchNonBlocking(sock_);
}

TcpConn::~TcpConn() {
  std::error_code ec;
  sock_.close(ec);
}

Addr TcpConn::LocalAddr() const {
  std::call_once(local_once_, [this] {
    std::error_code ec;
    auto l = sock_.local_endpoint(ec);
    if (!ec) local_ = Addr::Tcp(l);
  });
  return local_;
}

// A busy flow's reads mostly find bytes waiting and its writes room in the
// send buffer. Those are done at once, without the deadline's timer; only a
// read or write that would wait goes the asynchronous way. Having found the
// socket dry, it waits for readiness and then reads itself: asio's read would
// first try once more, a system call bound to fail.
Task<Result<std::size_t>> TcpConn::Read(std::span<uint8_t> buf) {
  if (closed_) co_return Err(ClosedError());
  const TimePoint deadline = rd_.load();
  if (buf.empty() || !BeforeDeadline(deadline) || !MayGoAtOnce(reads_at_once_)) {
    co_return co_await detail::WithDeadline<void(std::error_code, std::size_t)>(deadline, [&](auto h) {
      sock_.async_read_some(asio::buffer(buf.data(), buf.size()), std::move(h));
    });
  }
  for (;;) {
    if (auto r = ReceiveNow(sock_, buf)) co_return std::move(*r);
    auto w = co_await detail::WithDeadline<void(std::error_code)>(
        deadline, [&](auto h) { sock_.async_wait(asio::ip::tcp::socket::wait_read, std::move(h)); });
    if (!w) co_return Err(w.error());
  }
}

Task<Result<std::size_t>> TcpConn::Write(std::span<const uint8_t> data) {
  if (closed_) co_return Err(ClosedError());
  const TimePoint deadline = wd_.load();
  if (data.empty() || !BeforeDeadline(deadline) || !MayGoAtOnce(writes_at_once_)) {
    co_return co_await detail::WithDeadline<void(std::error_code, std::size_t)>(deadline, [&](auto h) {
      asio::async_write(sock_, asio::buffer(data.data(), data.size()), std::move(h));
    });
  }
  std::size_t done = 0;
  for (;;) {
    if (auto r = SendNow(sock_, data.subspan(done))) {
      if (!*r) co_return Err(r->error());
      done += **r;
      if (done == data.size()) co_return done;
    }
    // The send buffer is full: the rest goes as room appears, within the deadline.
    auto w = co_await detail::WithDeadline<void(std::error_code)>(
        deadline, [&](auto h) { sock_.async_wait(asio::ip::tcp::socket::wait_write, std::move(h)); });
    if (!w) co_return Err(w.error());
  }
}

// Close must be callable from any task while another is blocked in Read or
// Write on this socket: ShutdownBoth wakes both directions; the descriptor
// itself is released by the destructor, when no operation can still be using it.
void TcpConn::Close() {
  if (closed_.exchange(true)) return;
  sockops::ShutdownBoth(sock_.native_handle());
}

void TcpConn::SetKeepAlive(std::chrono::seconds period) {
  sockops::SetKeepAlive(sock_.native_handle(), int(period.count()));
}

void TcpConn::SetNoDelay(bool on) {
  std::error_code ec;
  sock_.set_option(asio::ip::tcp::no_delay(on), ec);
}

// ---- UDP ----

UdpConn::UdpConn(asio::ip::udp::socket s) : sock_(std::move(s)), close_ev_(sock_.get_executor()) {
  std::error_code ec;
  sock_.non_blocking(true, ec);  // for the direct receives and sends below
  auto l = sock_.local_endpoint(ec);
  if (!ec) local_ = Addr::Udp(l);
  auto r = sock_.remote_endpoint(ec);
  if (!ec) remote_ = Addr::Udp(r);
}

UdpConn::~UdpConn() {
  std::error_code ec;
  sock_.close(ec);
}

Task<Result<std::size_t>> UdpConn::Read(std::span<uint8_t> buf) {
  using namespace asio::experimental::awaitable_operators;
  if (closed_) co_return Err(ClosedError());
  // A datagram already waiting is taken at once (see TcpConn::Read).
  if (BeforeDeadline(rd_.load()) && MayGoAtOnce(reads_at_once_)) {
    std::error_code ec;
    std::size_t n = sock_.receive(asio::buffer(buf.data(), buf.size()), 0, ec);
    if (closed_) co_return Err(ClosedError());
    if (!ec) co_return n;
    if (!WouldBlock(ec)) co_return Err(FromErrorCode(ec));
  }
  auto receive = [&]() -> Task<Result<std::size_t>> {
    co_return co_await detail::WithDeadline<void(std::error_code, std::size_t)>(rd_.load(), [&](auto h) {
      sock_.async_receive(asio::buffer(buf.data(), buf.size()), std::move(h));
    });
  };
  auto r = co_await (receive() || close_ev_.Wait());
  if (r.index() == 1 || closed_) co_return Err(ClosedError());
  co_return std::get<0>(std::move(r));
}

Task<Result<std::size_t>> UdpConn::Write(std::span<const uint8_t> data) {
  if (closed_) co_return Err(ClosedError());
  if (BeforeDeadline(wd_.load()) && MayGoAtOnce(writes_at_once_)) {
    std::error_code ec;
    std::size_t n = sock_.send(asio::buffer(data.data(), data.size()), 0, ec);
    if (!ec) co_return n;
    if (!WouldBlock(ec)) co_return Err(FromErrorCode(ec));
  }
  co_return co_await detail::WithDeadline<void(std::error_code, std::size_t)>(wd_.load(), [&](auto h) {
    sock_.async_send(asio::buffer(data.data(), data.size()), std::move(h));
  });
}

void UdpConn::Close() {
  if (closed_.exchange(true)) return;
  sockops::ShutdownBoth(sock_.native_handle());
  close_ev_.Close();
}

// ---- Dial ----

namespace {

std::string Lower(std::string_view s) {
  std::string o(s);
  std::transform(o.begin(), o.end(), o.begin(), [](unsigned char c) { return std::tolower(c); });
  return o;
}

template <typename Socket>
Result<void> PrepareSocket(Socket& s, const asio::ip::address& target, const DialOptions& o) {
  std::error_code ec;
  s.open(target.is_v4() ? Socket::protocol_type::v4() : Socket::protocol_type::v6(), ec);
  if (ec) return Err(FromErrorCode(ec));
  if (!o.device.empty()) {
    if (auto b = sockops::BindToDevice(s.native_handle(), o.device); !b) return Err(b.error());
  }
  // Without the right to mark (a core run by a user) the socket works all the
  // same; only a block switch, which that user could not have set, needs it.
  if (o.mark != 0) (void)sockops::SetMark(s.native_handle(), o.mark);
  if (o.local && o.local->is_v4() == target.is_v4()) {
    if constexpr (std::is_same_v<typename Socket::protocol_type, asio::ip::tcp>)
      sockops::BindAddressNoPort(s.native_handle());
    s.bind({*o.local, 0}, ec);
    if (ec) return Err(FromErrorCode(ec));
  }
  return {};
}

}  // namespace

namespace {

Error DialError(const std::string& network, const std::string& address, const Error& e) {
  return Error{"dial " + network + " " + address + ": " + e.msg, e.kind};
}

// A loopback destination never leaves the host, so it cannot loop into a
// virtual adapter; binding it to an outside interface would only break it.
DialOptions ForDestination(const DialOptions& opts, const asio::ip::address& ip) {
  DialOptions o = opts;
  bool loopback = ip.is_loopback() || (ip.is_v6() && ip.to_v6().is_v4_mapped() &&
                                       asio::ip::make_address_v4(asio::ip::v4_mapped, ip.to_v6()).is_loopback());
  if (loopback) {
    o.local.reset();
    o.device.clear();
  }
  return o;
}

Result<ConnPtr> DialUdpNow(const Executor& ex, const asio::ip::udp::endpoint& ep, const DialOptions& o) {
  asio::ip::udp::socket s(ex);
  auto p = PrepareSocket(s, ep.address(), o);
  if (!p) return Err(p.error());
  std::error_code ec;
  s.connect(ep, ec);
  if (ec) return Err(FromErrorCode(ec));
  return ConnPtr(std::make_shared<UdpConn>(std::move(s)));
}

Task<Result<asio::ip::address>> Resolve(Executor ex, std::string host, CancelToken tok) {
  asio::ip::tcp::resolver res(ex);
  auto r = co_await UntilCancelled(tok, res.async_resolve(host, std::string(), use_nothrow));
  if (!r) co_return Err(CancelledError());
  std::error_code rec = std::get<0>(*r);
  auto results = std::get<1>(*r);
  if (rec) co_return Err("lookup " + host + ": " + rec.message());
  if (results.empty()) co_return Err("lookup " + host + ": no such host");
  asio::ip::address ip = results.begin()->endpoint().address();
  for (const auto& e : results) {
    if (e.endpoint().address().is_v4()) {
      ip = e.endpoint().address();
      break;
    }
  }
  co_return ip;
}

Task<Result<ConnPtr>> ConnectTcp(Executor ex, asio::ip::tcp::endpoint ep, DialOptions o, CancelToken tok) {
  auto sock = std::make_unique<asio::ip::tcp::socket>(ex);
  auto p = PrepareSocket(*sock, ep.address(), o);
  if (!p) co_return Err(p.error());
  auto r = co_await UntilCancelledOp<void(std::error_code)>(
      tok, [&sock, &ep](auto h) { sock->async_connect(ep, std::move(h)); });
  if (!r) co_return Err(CancelledError());
  std::error_code ec = std::get<0>(*r);
  if (ec) co_return Err(FromErrorCode(ec));
  auto c = std::make_shared<TcpConn>(std::move(*sock), ep);
  c->SetNoDelay(true);
  co_return ConnPtr(c);
}

}  // namespace

// Written with plain statements only: g++ 12 mishandles some temporaries and
// lambdas inside coroutine bodies.
Task<Result<ConnPtr>> Dial(std::string network, std::string address, DialOptions opts, const CancelToken& tok) {
  Executor ex = co_await asio::this_coro::executor;
  const std::string net = Lower(network);
  const bool udp = net.starts_with("udp");
  if (!udp && !net.starts_with("tcp")) co_return Err("dial " + network + ": unknown network");
  auto hp = SplitHostPort(address);
  if (!hp) co_return Err(DialError(network, address, hp.error()));
  std::error_code ec;
  asio::ip::address ip = asio::ip::make_address(hp->first, ec);
  if (ec) {
    auto resolved = co_await Resolve(ex, hp->first, tok);
    if (!resolved) co_return Err(DialError(network, address, resolved.error()));
    ip = *resolved;
  }
  DialOptions o = ForDestination(opts, ip);
  if (udp) {
    auto c = DialUdpNow(ex, asio::ip::udp::endpoint(ip, hp->second), o);
    if (!c) co_return Err(DialError(network, address, c.error()));
    co_return *c;
  }
  auto c = co_await ConnectTcp(ex, asio::ip::tcp::endpoint(ip, hp->second), o, tok);
  if (!c) co_return Err(DialError(network, address, c.error()));
  co_return *c;
}

}  // namespace zv
