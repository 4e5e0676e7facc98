#include "util/wait_group.h"

#include <cassert>

#include "util/event.h"

namespace zv {

void WaitGroup::Add(int n) {
  std::vector<std::shared_ptr<Event>> wake;
  std::lock_guard lk(mu_);
  n_ += n;
  assert(n_ >= 0 && "negative WaitGroup counter");
  if (n_ > 0) return;
  wake.swap(waiters_);
  // Notified under the lock: a waiter may destroy the group as soon as it sees zero.
  cv_.notify_all();
  for (auto& e : wake) e->Notify();
}

void WaitGroup::Done() { Add(-1); }

int64_t WaitGroup::Count() const {
  std::lock_guard lk(mu_);
  return n_;
}

void WaitGroup::Wait() {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return n_ <= 0; });
}

Task<bool> WaitGroup::AsyncWait() {
  auto ex = co_await asio::this_coro::executor;
  std::shared_ptr<Event> ev;
  {
    std::lock_guard lk(mu_);
    if (n_ <= 0) co_return true;
    ev = std::make_shared<Event>(ex);
    waiters_.push_back(ev);
  }
  co_return co_await ev->Wait();
}

}  // namespace zv
