#pragma once
// A pool of equally sized byte buffers, so hot relay paths do not allocate per flow.
#include <atomic>
#include <memory>
#include <span>
#include <mutex>
#include <vector>

namespace zv {

class BufferPool {
 public:
  using Buffer = std::unique_ptr<std::vector<uint8_t>>;

  explicit BufferPool(std::size_t size, std::size_t max_idle = 1024) : size_(size), max_idle_(max_idle) {}

  std::size_t BufferSize() const { return size_; }

  Buffer Get() {
    in_use_.fetch_add(1, std::memory_order_relaxed);
    {
      std::lock_guard lk(mu_);
      if (!idle_.empty()) {
        Buffer b = std::move(idle_.back());
        idle_.pop_back();
        return b;
      }
    }
    return std::make_unique<std::vector<uint8_t>>(size_);
  }

  void Put(Buffer b) {
    if (!b || b->size() != size_) return;  // foreign buffers are not pooled
    in_use_.fetch_sub(1, std::memory_order_relaxed);
    std::lock_guard lk(mu_);
    if (idle_.size() < max_idle_) idle_.push_back(std::move(b));
  }

  // Buffers handed out by Get and not yet given back.
  std::size_t InUse() const { return in_use_.load(std::memory_order_relaxed); }

  std::size_t Idle() const {
    std::lock_guard lk(mu_);
    return idle_.size();
  }

 private:
  const std::size_t size_;
  const std::size_t max_idle_;
  mutable std::mutex mu_;
  std::vector<Buffer> idle_;
  std::atomic<std::size_t> in_use_{0};
};

// Returns a pooled buffer on scope exit.
class PooledBuffer {
 public:
  explicit PooledBuffer(BufferPool& pool) : pool_(pool), buf_(pool.Get()) {}
  ~PooledBuffer() { pool_.Put(std::move(buf_)); }
  PooledBuffer(const PooledBuffer&) = delete;
  PooledBuffer& operator=(const PooledBuffer&) = delete;
  uint8_t* data() { return buf_->data(); }
  std::size_t size() const { return buf_->size(); }
  std::span<uint8_t> span() { return {buf_->data(), buf_->size()}; }

 private:
  BufferPool& pool_;
  BufferPool::Buffer buf_;
};

}  // namespace zv
