#pragma once
// Cancellation tokens: a shared stop flag whose cancellation also runs the
// callbacks that blocking waits registered (closing a socket, waking a wait).
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <tuple>
#include <type_traits>
#include <variant>

#include "util/asio_util.h"
#include "util/error.h"

namespace zv {

namespace detail {
struct CancelState {
  std::atomic<bool> cancelled{false};
  std::mutex mu;
  uint64_t next_id = 1;
  std::unordered_map<uint64_t, std::function<void()>> callbacks;
  std::vector<std::pair<std::weak_ptr<CancelState>, uint64_t>> parents;
};
void CancelStateNow(const std::shared_ptr<CancelState>& s);
}  // namespace detail

// Unregisters its callback on destruction (if it has not run yet).
class CancelRegistration {
 public:
  CancelRegistration() = default;
  CancelRegistration(std::weak_ptr<detail::CancelState> s, uint64_t id) : s_(std::move(s)), id_(id) {}
  CancelRegistration(CancelRegistration&& o) noexcept : s_(std::move(o.s_)), id_(o.id_) { o.id_ = 0; }
  CancelRegistration& operator=(CancelRegistration&& o) noexcept;
  CancelRegistration(const CancelRegistration&) = delete;
  CancelRegistration& operator=(const CancelRegistration&) = delete;
  ~CancelRegistration() { Reset(); }
  void Reset();

 private:
  std::weak_ptr<detail::CancelState> s_;
  uint64_t id_ = 0;
};

class CancelToken {
 public:
  CancelToken() = default;  // a token that is never cancelled
  explicit CancelToken(std::shared_ptr<detail::CancelState> s) : s_(std::move(s)) {}

  bool Cancelled() const { return s_ && s_->cancelled.load(std::memory_order_acquire); }
  // False for the default token, which nothing can cancel.
  bool CanBeCancelled() const { return s_ != nullptr; }

  // Runs fn once when the token is cancelled, on the cancelling thread; at once
  // (on this thread) when it already is. Callbacks must be short and must not block.
  [[nodiscard]] CancelRegistration OnCancel(std::function<void()> fn) const;

  // Completes when the token is cancelled. Responds to asio cancellation, so it
  // can be raced against any operation with awaitable operators.
  Task<void> Wait() const;

 private:
  std::shared_ptr<detail::CancelState> s_;
};

class CancelSource {
 public:
  CancelSource() : s_(std::make_shared<detail::CancelState>()) {}
  // A source that is also cancelled when `parent` is.
  static CancelSource Linked(const CancelToken& parent);

  CancelToken Token() const { return CancelToken(s_); }
  void Cancel() const { detail::CancelStateNow(s_); }
  bool Cancelled() const { return s_->cancelled.load(); }

 private:
  std::shared_ptr<detail::CancelState> s_;
  CancelRegistration parent_reg_;
  friend class CancelToken;
};

namespace detail {

// Ends one pending asio operation through its cancellation slot, from any
// thread. The lock and flags make sure the signal is emitted only while the
// operation is pending, or at once when it starts after the cancellation.
struct OpCanceller {
  std::mutex mu;
  asio::cancellation_signal sig;
  bool started = false, fired = false, done = false;

  void Fire() {
    std::lock_guard lk(mu);
    if (done) return;
    fired = true;
    if (started) sig.emit(asio::cancellation_type::terminal);
  }
  // Called by the initiation once the operation started.
  void Started() {
    std::lock_guard lk(mu);
    started = true;
    if (fired) sig.emit(asio::cancellation_type::terminal);
  }
  // After completion: whether a cancellation came first.
  bool Finish() {
    std::lock_guard lk(mu);
    done = true;
    return fired;
  }
};

// Made in plain functions, not in coroutine bodies: g++ 12 mishandles a
// lambda's copied captures there (a captured shared_ptr was released once too often).
std::shared_ptr<OpCanceller> MakeOpCanceller();
// An operation bound to c's slot no longer sees its caller's cancellation
// (an awaitable operator ending the losing side, say): this passes it on. The
// handler holds c, so a cancellation that comes late finds it done and does nothing.
void ForwardCancel(asio::cancellation_slot parent, const std::shared_ptr<OpCanceller>& c);
// The callback holds the canceller: a token's callbacks may still run just
// after their registration was dropped.
CancelRegistration FireOnCancel(const CancelToken& tok, const std::shared_ptr<OpCanceller>& c);

// Whether a completion's first argument says the operation failed.
inline bool OpFailed(const std::error_code& ec) { return bool(ec); }
inline bool OpFailed(bool ok) { return !ok; }

template <typename Sig>
struct SigTuple;
template <typename... A>
struct SigTuple<void(A...)> {
  using type = std::tuple<std::decay_t<A>...>;
};

}  // namespace detail

// Runs one asio operation until it completes or the token is cancelled, which
// ends it through its cancellation slot: no task is spawned and nothing is
// raced, so a wait costs one registration with the token. start(handler)
// starts the operation; Sig is its completion signature, whose first argument
// is an error code (or a bool that is true on success). Returns the
// completion's arguments, or nullopt when the token was cancelled and the
// operation failed (a completion that beat the cancellation keeps its result).
template <typename Sig, typename Start>
Task<std::optional<typename detail::SigTuple<Sig>::type>> UntilCancelledOp(const CancelToken& tok, Start start) {
  auto plain = [&start](auto h) { start(std::move(h)); };
  if (!tok.CanBeCancelled()) co_return co_await asio::async_initiate<decltype(use_nothrow), Sig>(plain, use_nothrow);
  if (tok.Cancelled()) co_return std::nullopt;
  const std::shared_ptr<detail::OpCanceller> c = detail::MakeOpCanceller();
  const CancelRegistration reg = detail::FireOnCancel(tok, c);
  auto bounded = [&start, &c](auto h) {
    // Once start has handed h on, the operation may complete on another
    // thread and this frame (c, start, this lambda) end before start returns:
    // what runs after it holds its own reference and touches nothing else.
    std::shared_ptr<detail::OpCanceller> keep = c;
    detail::ForwardCancel(asio::get_associated_cancellation_slot(h), keep);
    start(asio::bind_cancellation_slot(keep->sig.slot(), std::move(h)));
    keep->Started();
  };
  auto r = co_await asio::async_initiate<decltype(use_nothrow), Sig>(bounded, use_nothrow);
  if (c->Finish() && detail::OpFailed(std::get<0>(r))) co_return std::nullopt;
  co_return r;
}

// Sleeps for d; returns false when the token was cancelled first.
Task<bool> SleepFor(std::chrono::steady_clock::duration d, const CancelToken& tok);

// Runs op until it completes or the token is cancelled (which cancels op).
// Returns nullopt on cancellation.
template <typename T>
Task<std::optional<T>> UntilCancelled(const CancelToken& tok, Task<T> op) {
  using namespace asio::experimental::awaitable_operators;
  auto r = co_await (std::move(op) || tok.Wait());
  if (r.index() == 0) co_return std::get<0>(std::move(r));
  co_return std::nullopt;
}

}  // namespace zv
