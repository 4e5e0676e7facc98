#pragma once
// Waiting on a Notifier with an optional deadline (internal to the multiplexer).
#include "mux/notifier.h"
#include "util/connection.h"

namespace zv::mux::detail {

enum class Wake {
  kSignalled,  // the event was notified
  kTimedOut,   // the deadline passed first
  kAborted,    // the event was closed or the waiting task was cancelled
};

inline Task<Wake> WaitFor(Notifier& ev, TimePoint deadline) {
  using namespace asio::experimental::awaitable_operators;
  if (deadline == kNoDeadline) co_return (co_await ev.Wait()) ? Wake::kSignalled : Wake::kAborted;
  if (Clock::now() >= deadline) co_return Wake::kTimedOut;
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  auto r = co_await (ev.Wait() || timer.async_wait(use_nothrow));
  if (r.index() == 1) co_return std::get<0>(std::get<1>(r)) ? Wake::kAborted : Wake::kTimedOut;
  co_return std::get<0>(r) ? Wake::kSignalled : Wake::kAborted;
}

}  // namespace zv::mux::detail
