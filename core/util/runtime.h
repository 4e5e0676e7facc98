#pragma once
// The core's executor: one io_context run by a small thread pool. Every task is
// a coroutine on a strand of its own, so per-task state needs no locks; on a
// pool of one thread every handler already runs in turn, and tasks go without.
#include <atomic>
#include <thread>
#include <vector>

#include "util/asio_util.h"

namespace zv {

class Runtime {
 public:
  // threads == 0 picks the number of cores (at least 2).
  explicit Runtime(int threads = 0);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& Context() { return ioc_; }
  Executor Exec() { return ioc_.get_executor(); }
  // Stops the loop and joins the threads. Idempotent.
  void Stop();

 private:
  asio::io_context ioc_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
  int one_thread_slot_ = -1;  // our entry in detail::g_one_thread_contexts
};

namespace detail {
extern std::atomic<int64_t> g_live_tasks;
struct TaskCount {
  TaskCount() { g_live_tasks.fetch_add(1, std::memory_order_relaxed); }
  ~TaskCount() { g_live_tasks.fetch_sub(1, std::memory_order_relaxed); }
};
void LogTaskException(const char* what);
// The contexts of the Runtimes run by a single thread each (a server may run
// one per core). A fixed table, read without a lock on every Spawn; a Runtime
// of one thread beyond it only pays for strands it does not need.
inline constexpr int kMaxOneThreadContexts = 32;
extern std::atomic<asio::execution_context*> g_one_thread_contexts[kMaxOneThreadContexts];
bool RunByOneThread(const asio::execution_context* c);
// Where a new task runs: a strand of its own over ex's io_context, or that
// context itself when one thread runs it. A strand costs a lock, a queue and
// a second hand-off on every resumption, which one thread gains nothing from.
Executor TaskExecutor(const Executor& ex);
}  // namespace detail

// Tasks started with Spawn and still running (the main thread counts as one).
inline int64_t LiveTasks() { return 1 + detail::g_live_tasks.load(std::memory_order_relaxed); }

// Starts `fn` (a callable returning Task<void>) as a detached task, on a new
// strand unless one thread runs ex (see TaskExecutor).
template <typename F>
void Spawn(const Executor& ex, F fn) {
  asio::co_spawn(
      detail::TaskExecutor(ex),
      [fn = std::move(fn)]() mutable -> Task<void> {
        detail::TaskCount count;
        try {
          co_await fn();
        } catch (const std::exception& e) {
          detail::LogTaskException(e.what());
        }
      },
      asio::detached);
}

}  // namespace zv
