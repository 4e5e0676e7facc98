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
  // g++ 12 miscompiles co_await inside conditions and conditional
  // expressions: every co_await here is a statement of its own.
  if (deadline != kNoDeadline && Clock::now() >= deadline) co_return Wake::kTimedOut;
  bool woke = false;
  if (deadline == kNoDeadline) {
    woke = co_await ev.Wait();
  } else {
    woke = co_await ev.WaitUntil(deadline);
  }
  if (woke) co_return Wake::kSignalled;
  // The deadline's timer fires only once it has passed; an earlier end was a
  // close or a cancellation.
  if (deadline != kNoDeadline && Clock::now() >= deadline) co_return Wake::kTimedOut;
  co_return Wake::kAborted;
}

}  // namespace zv::mux::detail
