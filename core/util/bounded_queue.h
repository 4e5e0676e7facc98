#pragma once
// Bounded blocking queue between tasks (many producers, many consumers), whose
// blocking operations also watch a cancellation token. A value hands over
// exactly once: a wait that races its token never drops a value that left the
// queue, nor reports one as not queued that a taker already holds (the queue
// carries tunnel streams, each of which must be closed exactly once).
#include <asio/co_spawn.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <optional>

#include "util/cancel.h"

namespace zv {

template <typename T>
class BoundedQueue {
 public:
  BoundedQueue(const Executor& ex, std::size_t capacity) : ch_(ex, capacity) {}

  // Waits while the queue is full. Fails when the queue is closed or the token cancelled;
  // the caller keeps its own reference to dispose of a value that was not queued.
  // Success means the value was queued, even when the token fired in the same
  // instant: the caller must not dispose of a value some taker now holds.
  // (A send cancelled while it waits leaves the channel as it was.)
  Task<Result<void>> Put(T v, const CancelToken& tok = {}) {
    if (tok.Cancelled()) co_return Err(CancelledError());
    if (ch_.try_send(std::error_code{}, v)) co_return Result<void>{};
    auto r = co_await UntilCancelledOp<void(std::error_code)>(
        tok, [this, &v](auto h) { ch_.async_send(std::error_code{}, std::move(v), std::move(h)); });
    if (r && !std::get<0>(*r)) co_return Result<void>{};
    if (r && std::get<0>(*r) == asio::experimental::channel_errc::channel_closed)
      co_return Err("queue closed", Errc::kClosed);
    co_return Err(CancelledError());
  }

  bool TryPut(T v) { return ch_.try_send(std::error_code{}, std::move(v)); }

  // Waits for a value. Fails with kClosed when the queue is closed, kCancelled on the token.
  // A value that left the queue is always returned, even when the token fired in
  // the same instant, so none is lost between the two.
  // (Not through UntilCancelledOp: a receive of asio 1.22's channel that is
  // cancelled while it waits leaves the channel refusing try_send until the next
  // receiver comes. Raced against the token, the cancellation comes later, after
  // whatever the canceller did next; and a Take is rare, the queue is kept full.)
  Task<Result<T>> Take(const CancelToken& tok = {}) {
    if (auto v = TryTake()) co_return std::move(*v);
    if (tok.Cancelled()) co_return Err(CancelledError());
    auto ex = co_await asio::this_coro::executor;
    auto [order, ec, v, waited] = co_await asio::experimental::make_parallel_group(
                                      ch_.async_receive(asio::experimental::deferred),
                                      asio::co_spawn(ex, tok.Wait(), asio::experimental::deferred))
                                      .async_wait(asio::experimental::wait_for_one(), use_nothrow);
    if (!ec) co_return std::move(v);
    if (ec == asio::experimental::channel_errc::channel_closed) co_return Err("queue closed", Errc::kClosed);
    co_return Err(CancelledError());
  }

  std::optional<T> TryTake() {
    std::optional<T> out;
    ch_.try_receive([&](std::error_code ec, T v) {
      if (!ec) out = std::move(v);
    });
    return out;
  }

  void Close() { ch_.close(); }
  bool IsOpen() const { return ch_.is_open(); }

 private:
  asio::experimental::concurrent_channel<void(std::error_code, T)> ch_;
};

}  // namespace zv
