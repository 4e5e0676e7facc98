#include "util/runtime.h"

#include <cstdio>
#include <typeinfo>

#include "util/platform.h"

namespace zv {

namespace detail {
std::atomic<int64_t> g_live_tasks{0};
std::atomic<asio::execution_context*> g_one_thread_contexts[kMaxOneThreadContexts];

bool RunByOneThread(const asio::execution_context* c) {
  for (auto& slot : g_one_thread_contexts)
    if (slot.load(std::memory_order_acquire) == c) return true;
  return false;
}

Executor TaskExecutor(const Executor& ex) {
  // A task's own executor is a strand: the new task goes beside it, not into it.
  // asio's target<T>() casts without looking at the type: check it first.
  Executor base = ex;
  if (ex.target_type() == typeid(asio::strand<Executor>))
    base = ex.target<asio::strand<Executor>>()->get_inner_executor();
  if (RunByOneThread(&asio::query(base, asio::execution::context))) return base;
  return asio::make_strand(ex);
}
void LogTaskException(const char* what) {
  // The logger lives above util; a task that throws is a programming fault, so say it plainly.
  std::fprintf(stderr, "task ended with an exception: %s\n", what);
}
}  // namespace detail

Runtime::Runtime(int threads) : guard_(asio::make_work_guard(ioc_)) {
  if (threads <= 0) threads = std::max(2u, std::thread::hardware_concurrency());
  if (threads == 1) {
    for (int i = 0; i < detail::kMaxOneThreadContexts && one_thread_slot_ < 0; ++i) {
      asio::execution_context* none = nullptr;
      if (detail::g_one_thread_contexts[i].compare_exchange_strong(none, &ioc_))
        one_thread_slot_ = i;
    }
  }
  for (int i = 0; i < threads; ++i)
    threads_.emplace_back([this] {
      platform::NameThisThread("zv-io");
      ioc_.run();
    });
}

Runtime::~Runtime() { Stop(); }

void Runtime::Stop() {
  guard_.reset();
  ioc_.stop();
  for (auto& t : threads_)
    if (t.joinable()) t.join();
  threads_.clear();
  if (one_thread_slot_ >= 0) {
    detail::g_one_thread_contexts[one_thread_slot_].store(nullptr, std::memory_order_release);
    one_thread_slot_ = -1;
  }
}

}  // namespace zv
