#include "util/runtime.h"

#include "util/platform.h"

#include <cstdio>

namespace zv {

namespace detail {
std::atomic<int64_t> g_live_tasks{0};
std::atomic<asio::execution_context*> g_one_thread_context{nullptr};

Executor TaskExecutor(const Executor& ex) {
  // A task's own executor is a strand: the new task goes beside it, not into it.
  Executor base = ex;
  if (auto* s = ex.target<asio::strand<Executor>>()) base = s->get_inner_executor();
  asio::execution_context* one = g_one_thread_context.load(std::memory_order_acquire);
  if (one && &asio::query(base, asio::execution::context) == one) return base;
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
    asio::execution_context* none = nullptr;
    marked_one_thread_ = detail::g_one_thread_context.compare_exchange_strong(none, &ioc_);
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
  if (marked_one_thread_) {
    detail::g_one_thread_context.store(nullptr, std::memory_order_release);
    marked_one_thread_ = false;
  }
}

}  // namespace zv
