#pragma once
// Connections over real sockets, and dialling with cancellation and source binding.
#include <atomic>
#include <optional>

#include "util/cancel.h"
#include "util/connection.h"
#include "util/event.h"

namespace zv {

// Runs one socket operation with an optional deadline; shared by socket-backed connections.
namespace detail {
template <typename Op>
Task<Result<std::size_t>> WithDeadline(TimePoint deadline, Op op) {
  using namespace asio::experimental::awaitable_operators;
  if (deadline == kNoDeadline) {
    auto [ec, n] = co_await op();
    if (ec) co_return Err(FromErrorCode(ec));
    co_return n;
  }
  if (Clock::now() >= deadline) co_return Err(TimeoutError());
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, deadline);
  auto r = co_await (op() || timer.async_wait(use_nothrow));
  if (r.index() == 1) co_return Err(TimeoutError());
  auto [ec, n] = std::get<0>(r);
  if (ec) co_return Err(FromErrorCode(ec));
  co_return n;
}
}  // namespace detail

class TcpConn final : public Connection {
 public:
  explicit TcpConn(asio::ip::tcp::socket s);
  // A socket this process connected to peer: the peer needs no lookup.
  TcpConn(asio::ip::tcp::socket s, const asio::ip::tcp::endpoint& peer);
  ~TcpConn() override;

  Task<Result<std::size_t>> Read(std::span<uint8_t> buf) override;
  Task<Result<std::size_t>> Write(std::span<const uint8_t> data) override;
  void Close() override;
  Addr LocalAddr() const override { return local_; }
  Addr RemoteAddr() const override { return remote_; }
  void SetReadDeadline(TimePoint t) override { rd_ = t; }
  void SetWriteDeadline(TimePoint t) override { wd_ = t; }

  asio::ip::tcp::socket& Socket() { return sock_; }
  void SetKeepAlive(std::chrono::seconds period);
  void SetNoDelay(bool on);

 private:
  asio::ip::tcp::socket sock_;
  Addr local_, remote_;
  std::atomic<bool> closed_{false};
  std::atomic<TimePoint> rd_{kNoDeadline}, wd_{kNoDeadline};
  // Reads (writes) in a row done at once (see net_conn.cpp).
  std::atomic<uint8_t> reads_at_once_{0}, writes_at_once_{0};
};

// A connected UDP socket: one datagram per Read and per Write.
class UdpConn final : public Connection {
 public:
  explicit UdpConn(asio::ip::udp::socket s);
  ~UdpConn() override;

  Task<Result<std::size_t>> Read(std::span<uint8_t> buf) override;
  Task<Result<std::size_t>> Write(std::span<const uint8_t> data) override;
  void Close() override;
  Addr LocalAddr() const override { return local_; }
  Addr RemoteAddr() const override { return remote_; }
  void SetReadDeadline(TimePoint t) override { rd_ = t; }
  void SetWriteDeadline(TimePoint t) override { wd_ = t; }

  asio::ip::udp::socket& Socket() { return sock_; }

 private:
  asio::ip::udp::socket sock_;
  Addr local_, remote_;
  std::atomic<bool> closed_{false};
  std::atomic<TimePoint> rd_{kNoDeadline}, wd_{kNoDeadline};
  // Shutting a datagram socket down does not wake a pending receive, so reads
  // also wait on this, which Close ends.
  Event close_ev_;
  std::atomic<uint8_t> reads_at_once_{0}, writes_at_once_{0};
};

// Loopback destinations ignore both bindings: they never leave the host.
struct DialOptions {
  std::optional<asio::ip::address> local;  // source address (port 0)
  std::string device;                      // SO_BINDTODEVICE, empty for none
};

// Dials host:port (host names resolved by the system) over "tcp*" or "udp*".
// Cancelling the token aborts the resolve or connect in progress.
Task<Result<ConnPtr>> Dial(std::string network, std::string address, DialOptions opts,
                           const CancelToken& tok = {});

}  // namespace zv
