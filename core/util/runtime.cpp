#include "util/runtime.h"

#include "util/platform.h"

#include <cstdio>

namespace zv {

namespace detail {
std::atomic<int64_t> g_live_tasks{0};
void LogTaskException(const char* what) {
  // The logger lives above util; a task that throws is a programming fault, so say it plainly.
  std::fprintf(stderr, "task ended with an exception: %s\n", what);
}
}  // namespace detail

Runtime::Runtime(int threads) : guard_(asio::make_work_guard(ioc_)) {
  if (threads <= 0) threads = std::max(2u, std::thread::hardware_concurrency());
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
}

}  // namespace zv
