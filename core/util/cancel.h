#pragma once
// Cancellation tokens: a shared stop flag whose cancellation also runs the
// callbacks that blocking waits registered (closing a socket, waking a wait).
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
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
