#pragma once
// A thread-safe wake-up for coroutines, internal to the multiplexer.
//
// Notify() wakes the longest waiting task, or is remembered (once) for the next
// Wait when nobody waits. Close() wakes every waiter, now and later, with false.
// A wait cancelled through asio cancellation completes with false and never
// takes a Notify with it.
//
// Not zv::Event: a concurrent_channel of asio 1.22 refuses every try_send
// after a receive on it was cancelled (until the next receiver arrives), so a
// Notify that follows a timed-out wait could be lost.
#include <vector>
#include <memory>
#include <mutex>
#include <optional>

#include "util/asio_util.h"
#include "util/connection.h"

namespace zv::mux::detail {

class Notifier {
 public:
  explicit Notifier(Executor ex) : ex_(std::move(ex)), st_(std::make_shared<State>()) {}
  ~Notifier() { Close(); }
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  void Notify() {
    std::unique_ptr<WaiterBase> w;
    {
      std::lock_guard lk(st_->mu);
      if (st_->closed) return;
      if (st_->waiters.empty()) {
        st_->signalled = true;
        return;
      }
      w = std::move(st_->waiters.front());
      st_->waiters.erase(st_->waiters.begin());
    }
    w->Complete(true);
  }

  void Close() {
    std::vector<std::unique_ptr<WaiterBase>> all;
    {
      std::lock_guard lk(st_->mu);
      st_->closed = true;
      all.swap(st_->waiters);
    }
    for (auto& w : all) w->Complete(false);
  }

  // true: notified; false: closed or cancelled.
  Task<bool> Wait();
  // As Wait; also false once the deadline has passed. The waiter's own timer
  // ends it, so a timed wait costs one timer, not a race of two tasks.
  Task<bool> WaitUntil(TimePoint deadline);

  template <typename Token>
  auto AsyncWait(Token&& token, TimePoint deadline = kNoDeadline) {
    return asio::async_initiate<Token, void(bool)>(
        [this, deadline](auto handler) { this->Initiate(std::move(handler), deadline); }, token);
  }

 private:
  struct WaiterBase {
    virtual ~WaiterBase() = default;
    virtual void Complete(bool v) = 0;
    uint64_t id = 0;
    // Ends the wait at its deadline; going with the waiter cancels it.
    std::optional<asio::steady_timer> deadline;
  };

  template <typename Handler>
  struct Waiter final : WaiterBase {
    Waiter(Handler h, const Executor& io_ex)
        : handler(std::move(h)),
          work(asio::prefer(asio::get_associated_executor(handler, io_ex),
                            asio::execution::outstanding_work.tracked)) {}
    void Complete(bool v) override {
      auto ex = work;
      asio::defer(ex, [h = std::move(handler), work = std::move(work), v]() mutable { h(v); });
    }
    Handler handler;
    // Keeps the handler's executor busy while the wait lasts.
    decltype(asio::prefer(std::declval<asio::associated_executor_t<Handler, Executor>>(),
                          asio::execution::outstanding_work.tracked)) work;
  };

  struct State {
    std::mutex mu;
    bool signalled = false;
    bool closed = false;
    uint64_t next_id = 0;
    // Oldest first; rarely more than one, and none costs no memory.
    std::vector<std::unique_ptr<WaiterBase>> waiters;
  };

  // Installed in the waiter's cancellation slot; holds the state weakly, as a
  // slot may be emitted after the notifier is gone.
  struct CancelWaiter {
    std::weak_ptr<State> st;
    uint64_t id;
    void operator()(asio::cancellation_type_t type) {
      if ((type & (asio::cancellation_type::terminal | asio::cancellation_type::partial |
                   asio::cancellation_type::total)) == asio::cancellation_type::none)
        return;
      auto s = st.lock();
      if (!s) return;
      std::unique_ptr<WaiterBase> w;
      {
        std::lock_guard lk(s->mu);
        for (auto it = s->waiters.begin(); it != s->waiters.end(); ++it) {
          if ((*it)->id == id) {
            w = std::move(*it);
            s->waiters.erase(it);
            break;
          }
        }
      }
      if (w) w->Complete(false);
    }
  };

  template <typename Handler>
  void Initiate(Handler handler, TimePoint deadline) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto w = std::make_unique<Waiter<Handler>>(std::move(handler), ex_);
    std::unique_lock lk(st_->mu);
    if (st_->closed || st_->signalled) {
      bool v = !st_->closed;
      st_->signalled = false;
      lk.unlock();
      w->Complete(v);
      return;
    }
    w->id = ++st_->next_id;
    if (slot.is_connected()) slot.template emplace<CancelWaiter>(CancelWaiter{st_, w->id});
    if (deadline != kNoDeadline) {
      w->deadline.emplace(ex_, deadline);
      w->deadline->async_wait([cancel = CancelWaiter{st_, w->id}](std::error_code ec) mutable {
        if (!ec) cancel(asio::cancellation_type::terminal);
      });
    }
    st_->waiters.push_back(std::move(w));
  }

  Executor ex_;
  std::shared_ptr<State> st_;
};

inline Task<bool> Notifier::Wait() { return AsyncWait(asio::use_awaitable); }
inline Task<bool> Notifier::WaitUntil(TimePoint deadline) { return AsyncWait(asio::use_awaitable, deadline); }

}  // namespace zv::mux::detail
