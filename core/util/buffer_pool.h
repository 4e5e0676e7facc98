#pragma once
// A pool of equally sized byte buffers, so hot relay paths do not allocate per flow.
//
// A pool keeps what a burst of traffic left behind only while it may be needed
// again: ReleaseUnused frees the buffers that stayed in the pool through a
// whole period (the fewest it held idle since the last call), so a busy pool
// keeps its working set and a pool left alone after a transfer empties within
// two periods. ReleaseUnusedBuffers does this for every live pool.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

namespace zv {

class BufferPool {
 public:
  using Buffer = std::unique_ptr<std::vector<uint8_t>>;

  explicit BufferPool(std::size_t size, std::size_t max_idle = 1024);
  ~BufferPool();
  BufferPool(const BufferPool&) = delete;
  BufferPool& operator=(const BufferPool&) = delete;

  std::size_t BufferSize() const { return size_; }

  Buffer Get() {
    in_use_.fetch_add(1, std::memory_order_relaxed);
    {
      std::lock_guard lk(mu_);
      if (!idle_.empty()) {
        Buffer b = std::move(idle_.back());
        idle_.pop_back();
        if (idle_.size() < low_) low_ = idle_.size();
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

  // Frees the idle buffers no Get needed since the previous call (the fewest
  // the pool held at any moment in between); returns how many bytes went.
  std::size_t ReleaseUnused();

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
  std::size_t low_ = 0;  // fewest idle buffers since the last ReleaseUnused
  std::atomic<std::size_t> in_use_{0};
};

// ReleaseUnused on every pool alive; returns the bytes freed.
std::size_t ReleaseUnusedBuffers();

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
  // For a writer that may swap the buffer for another of the same pool.
  BufferPool::Buffer& raw() { return buf_; }

 private:
  BufferPool& pool_;
  BufferPool::Buffer buf_;
};

}  // namespace zv
