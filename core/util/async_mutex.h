#pragma once
// A mutex for coroutines: Lock suspends instead of blocking the thread.
#include <asio/experimental/concurrent_channel.hpp>

#include "util/asio_util.h"

namespace zv {

class AsyncMutex {
 public:
  explicit AsyncMutex(const Executor& ex) : tokens_(ex, 1) { tokens_.try_send(std::error_code{}, true); }

  // Returns false only when the mutex was closed while waiting.
  Task<bool> Lock() {
    bool got = false;
    tokens_.try_receive([&](std::error_code ec, bool) { got = !ec; });
    if (got) co_return true;
    auto [ec, v] = co_await tokens_.async_receive(use_nothrow);
    co_return !ec;
  }
  void Unlock() { tokens_.try_send(std::error_code{}, true); }
  // Wakes every waiter with failure; used when the owner is going away.
  void Close() { tokens_.close(); }

 private:
  asio::experimental::concurrent_channel<void(std::error_code, bool)> tokens_;
};

class AsyncLockGuard {
 public:
  explicit AsyncLockGuard(AsyncMutex& m) : m_(m) {}
  ~AsyncLockGuard() { m_.Unlock(); }
  AsyncLockGuard(const AsyncLockGuard&) = delete;
  AsyncLockGuard& operator=(const AsyncLockGuard&) = delete;

 private:
  AsyncMutex& m_;
};

}  // namespace zv
