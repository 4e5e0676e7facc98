#pragma once
// A thread-safe, auto-reset wake-up signal for coroutines on any executor.
// Notify() never blocks and coalesces: many notifies before a wait wake it once.
#include <asio/experimental/concurrent_channel.hpp>

#include "util/asio_util.h"

namespace zv {

class Event {
 public:
  explicit Event(const Executor& ex) : ch_(ex, 1) {}

  void Notify() { ch_.try_send(std::error_code{}, true); }

  // Completes after a Notify (possibly one that happened before the call).
  // Returns false when the wait was cancelled or the event closed.
  Task<bool> Wait() {
    auto [ec, v] = co_await ch_.async_receive(use_nothrow);
    co_return !ec;
  }

  // Wakes every current and future waiter for good.
  void Close() { ch_.close(); }

 private:
  asio::experimental::concurrent_channel<void(std::error_code, bool)> ch_;
};

}  // namespace zv
