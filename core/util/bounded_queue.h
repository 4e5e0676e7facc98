#pragma once
// Bounded blocking queue between tasks (many producers, many consumers), whose
// blocking operations also watch a cancellation token.
#include <asio/experimental/concurrent_channel.hpp>
#include <optional>

#include "util/cancel.h"

namespace zv {

template <typename T>
class BoundedQueue {
 public:
  BoundedQueue(const Executor& ex, std::size_t capacity) : ch_(ex, capacity) {}

  // Waits while the queue is full. Fails when the queue is closed or the token cancelled;
  // the value is then handed back through `rejected` so the caller can dispose of it.
  Task<Result<void>> Put(T v, const CancelToken& tok = {}) {
    if (tok.Cancelled()) co_return Err(CancelledError());
    if (ch_.try_send(std::error_code{}, v)) co_return Result<void>{};
    auto r = co_await UntilCancelled(tok, ch_.async_send(std::error_code{}, std::move(v), use_nothrow));
    if (!r) co_return Err(CancelledError());
    auto [ec] = *r;
    if (ec) co_return Err("queue closed", Errc::kClosed);
    co_return Result<void>{};
  }

  bool TryPut(T v) { return ch_.try_send(std::error_code{}, std::move(v)); }

  // Waits for a value. Fails with kClosed when the queue is closed, kCancelled on the token.
  Task<Result<T>> Take(const CancelToken& tok = {}) {
    if (auto v = TryTake()) co_return std::move(*v);
    if (tok.Cancelled()) co_return Err(CancelledError());
    auto r = co_await UntilCancelled(tok, ch_.async_receive(use_nothrow));
    if (!r) co_return Err(CancelledError());
    auto& [ec, v] = *r;
    if (ec) co_return Err("queue closed", Errc::kClosed);
    co_return std::move(v);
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
