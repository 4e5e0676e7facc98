/*
 * Turns a cancellation into one flag change followed by callbacks, on state shared by a source,
 * its tokens and its registrations. OnCancel stores a callback there and returns a registration
 * whose Reset removes it; the waits, linked sources and operation cancellers here all build on it.
 * The mutex guards the callback map and is not held while callbacks run.
 */
#include "util/cancel.h"

#include "util/event.h"

namespace zv {

namespace detail {
void CancelStateNow(const std::shared_ptr<CancelState>& s) {
  if (s->cancelled.exchange(true, std::memory_order_acq_rel)) return;
  std::unordered_map<uint64_t, std::function<void()>> cbs;
  {
    std::lock_guard lk(s->mu);
    // Taken out under the lock but run after it, since a callback may drop a registration or call
    // OnCancel on this same state, which would deadlock on mu.
    cbs.swap(s->callbacks);
  }
  for (auto& [id, fn] : cbs) fn();
}

std::shared_ptr<OpCanceller> MakeOpCanceller() { return std::make_shared<OpCanceller>(); }

namespace {
struct ForwardToCanceller {
  std::shared_ptr<OpCanceller> c;
  void operator()(asio::cancellation_type) { c->Fire(); }
};
}  // namespace

void ForwardCancel(asio::cancellation_slot parent, const std::shared_ptr<OpCanceller>& c) {
  if (parent.is_connected()) parent.template emplace<ForwardToCanceller>(ForwardToCanceller{c});
}

CancelRegistration FireOnCancel(const CancelToken& tok, const std::shared_ptr<OpCanceller>& c) {
  return tok.OnCancel([c] { c->Fire(); });
}

}  // namespace detail

CancelRegistration& CancelRegistration::operator=(CancelRegistration&& o) noexcept {
  if (this != &o) {
    Reset();
    s_ = std::move(o.s_);
    id_ = o.id_;
    o.id_ = 0;
  }
  return *this;
}

void CancelRegistration::Reset() {
  if (id_ == 0) return;
  if (auto s = s_.lock()) {
    std::lock_guard lk(s->mu);
    s->callbacks.erase(id_);
  }
  id_ = 0;
  s_.reset();
}

CancelRegistration CancelToken::OnCancel(std::function<void()> fn) const {
  if (!s_) return {};
  {
    std::lock_guard lk(s_->mu);
    // The canceller sets the flag before it takes mu, so a callback stored while this reads false
    // is still in the map when the swap comes.
    if (!s_->cancelled.load(std::memory_order_acquire)) {
      uint64_t id = s_->next_id++;
      s_->callbacks.emplace(id, std::move(fn));
      return CancelRegistration(s_, id);
    }
  }
  fn();
  return {};
}

Task<void> CancelToken::Wait() const {
  auto ex = co_await asio::this_coro::executor;
  if (!s_) {
    // Never cancelled: wait until the caller's operation is cancelled.
    asio::steady_timer t(ex, asio::steady_timer::time_point::max());
    co_await t.async_wait(use_nothrow);
    co_return;
  }
  auto ev = std::make_shared<Event>(ex);
  auto reg = OnCancel([ev] { ev->Notify(); });
  co_await ev->Wait();
}

CancelSource CancelSource::Linked(const CancelToken& parent) {
  CancelSource child;
  // Weak, so a long-lived parent does not keep a dropped child's state alive.
  std::weak_ptr<detail::CancelState> w = child.s_;
  child.parent_reg_ = parent.OnCancel([w] {
    if (auto s = w.lock()) detail::CancelStateNow(s);
  });
  return child;
}

Task<bool> SleepFor(std::chrono::steady_clock::duration d, const CancelToken& tok) {
  if (tok.Cancelled()) co_return false;
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer t(ex, d);
  auto r = co_await UntilCancelledOp<void(std::error_code)>(tok, [&t](auto h) { t.async_wait(std::move(h)); });
  // A timer that ran out just as the token fired still counts as cancelled.
  co_return r.has_value() && !std::get<0>(*r) && !tok.Cancelled();
}

}  // namespace zv
