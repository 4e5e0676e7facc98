#pragma once
// A first-in first-out queue kept in one vector. Unlike std::deque, which
// allocates a block as soon as it is made, an unused queue holds no memory:
// per-connection queues of thousands of idle flows then cost nothing.
#include <cstddef>
#include <utility>
#include <vector>

namespace zv {

template <typename T>
class SmallQueue {
 public:
  bool empty() const { return head_ == v_.size(); }
  std::size_t size() const { return v_.size() - head_; }
  T& front() { return v_[head_]; }
  const T& front() const { return v_[head_]; }
  T& back() { return v_.back(); }

  void push_back(T x) { v_.push_back(std::move(x)); }
  template <typename... A>
  T& emplace_back(A&&... a) {
    return v_.emplace_back(std::forward<A>(a)...);
  }

  void pop_front() {
    v_[head_] = T();  // what it owned goes now, not when the slot is reused
    if (++head_ == v_.size()) {
      clear();
    } else if (head_ >= 32 && head_ * 2 >= v_.size()) {
      // Taken slots are reclaimed once they are half the vector: O(1) amortised.
      v_.erase(v_.begin(), v_.begin() + std::ptrdiff_t(head_));
      head_ = 0;
    }
  }

  // Empties the queue; a large vector left by a burst is given back.
  void clear() {
    if (v_.capacity() > kKeep)
      std::vector<T>().swap(v_);
    else
      v_.clear();
    head_ = 0;
  }

  auto begin() { return v_.begin() + std::ptrdiff_t(head_); }
  auto end() { return v_.end(); }
  auto begin() const { return v_.begin() + std::ptrdiff_t(head_); }
  auto end() const { return v_.end(); }

  void swap(SmallQueue& o) noexcept {
    v_.swap(o.v_);
    std::swap(head_, o.head_);
  }

 private:
  static constexpr std::size_t kKeep = 256;  // elements kept for reuse when emptied
  std::vector<T> v_;
  std::size_t head_ = 0;
};

}  // namespace zv
