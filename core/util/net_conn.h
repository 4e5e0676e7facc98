#pragma once
// Connections over real sockets, and dialling with cancellation and source binding.
#include <atomic>
#include <mutex>
#include <optional>
#include <tuple>
#include <type_traits>

#include "util/cancel.h"
#include "util/connection.h"
#include "util/event.h"

namespace zv {

// Runs one socket operation with an optional deadline; shared by socket-backed
// connections. `start(handler)` starts the operation with that handler; Sig is
// its completion signature, void(error_code, size_t) or void(error_code) (then
// the result is 0). The deadline's timer ends the operation through its
// cancellation slot: one timer per call, not a race of two spawned tasks.
namespace detail {

struct DeadlineState : OpCanceller {
  DeadlineState(const Executor& ex, TimePoint t) : timer(ex, t) {}
  // Its timer's handler holds it: made outside any coroutine body (see below).
  static std::shared_ptr<DeadlineState> Start(const Executor& ex, TimePoint t) {
    auto st = std::make_shared<DeadlineState>(ex, t);
    st->timer.async_wait([st](std::error_code ec) {
      if (!ec) st->Expire();
    });
    return st;
  }
  // The timer's handler may run on another thread than the task (see OpCanceller).
  void Expire() {
    std::lock_guard lk(mu);
    if (done) return;
    expired = fired = true;
    if (started) sig.emit(asio::cancellation_type::terminal);
  }
  asio::steady_timer timer;
  bool expired = false;  // under mu
};

// The result of a completion of void(error_code, size_t) or void(error_code).
template <typename Tuple>
Result<std::size_t> DeadlineResult(const Tuple& r) {
  if (std::get<0>(r)) return Err(FromErrorCode(std::get<0>(r)));
  if constexpr (std::tuple_size_v<Tuple> == 2)
    return std::get<1>(r);
  else
    return std::size_t(0);
}

// Written with plain statements, and lambdas that capture only references and
// raw pointers: g++ 12 mishandles a lambda's copied captures inside coroutine
// bodies (a captured shared_ptr was released once too often).
template <typename Sig, typename Start>
Task<Result<std::size_t>> WithDeadline(TimePoint deadline, Start start) {
  if (deadline == kNoDeadline) {
    auto plain = [&start](auto h) { start(std::move(h)); };
    auto r = co_await asio::async_initiate<decltype(use_nothrow), Sig>(plain, use_nothrow);
    co_return DeadlineResult(r);
  }
  if (Clock::now() >= deadline) co_return Err(TimeoutError());
  const Executor ex = co_await asio::this_coro::executor;
  const std::shared_ptr<DeadlineState> st = DeadlineState::Start(ex, deadline);
  DeadlineState* raw = st.get();
  const std::shared_ptr<OpCanceller> canceller = st;
  auto bounded = [&start, &canceller, raw](auto h) {
    ForwardCancel(asio::get_associated_cancellation_slot(h), canceller);
    start(asio::bind_cancellation_slot(raw->sig.slot(), std::move(h)));
    raw->Started();
  };
  auto r = co_await asio::async_initiate<decltype(use_nothrow), Sig>(bounded, use_nothrow);
  raw->Finish();
  bool timed_out = false;
  {
    std::lock_guard lk(raw->mu);
    timed_out = raw->expired;
  }
  st->timer.cancel();
  // An operation that completed before the cancellation reached it keeps its result.
  if (timed_out && std::get<0>(r) == asio::error::operation_aborted) co_return Err(TimeoutError());
  co_return DeadlineResult(r);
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
  // Looked up on first use: most connections are never asked.
  Addr LocalAddr() const override;
  Addr RemoteAddr() const override { return remote_; }
  void SetReadDeadline(TimePoint t) override { rd_ = t; }
  void SetWriteDeadline(TimePoint t) override { wd_ = t; }

  asio::ip::tcp::socket& Socket() { return sock_; }
  void SetKeepAlive(std::chrono::seconds period);
  void SetNoDelay(bool on);

 private:
  asio::ip::tcp::socket sock_;
  mutable std::once_flag local_once_;
  mutable Addr local_;
  Addr remote_;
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
  uint32_t mark = 0;                       // SO_MARK where allowed, 0 for none
};

// Dials host:port (host names resolved by the system) over "tcp*" or "udp*".
// Cancelling the token aborts the resolve or connect in progress.
Task<Result<ConnPtr>> Dial(std::string network, std::string address, DialOptions opts,
                           const CancelToken& tok = {});

}  // namespace zv
