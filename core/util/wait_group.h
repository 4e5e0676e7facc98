#pragma once
// Completion counter: Add before starting work, Done when it ends, Wait (from a
// thread) or AsyncWait (from a coroutine) until the count is back to zero.
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "util/asio_util.h"

namespace zv {

class Event;

class WaitGroup {
 public:
  void Add(int n = 1);
  void Done();
  int64_t Count() const;
  void Wait();
  // Returns false when the wait itself was cancelled before the count reached zero.
  Task<bool> AsyncWait();

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  int64_t n_ = 0;
  std::vector<std::shared_ptr<Event>> waiters_;
};

}  // namespace zv
