#pragma once
// The engine's buffer pool: every copy direction, relay and reply task borrows
// one 32768-byte buffer and gives it back when it ends.
#include <cassert>
#include <memory>
#include <span>

#include "util/buffer_pool.h"

namespace zv::socks5::bufferpool {

inline constexpr std::size_t kBufferSize = 32768;

using Buffer = zv::BufferPool::Buffer;

class BufPool {
 public:
  virtual ~BufPool() = default;
  virtual Buffer Get() = 0;
  // Only buffers of the pool's size may come back.
  virtual void Put(Buffer b) = 0;
};

// The default pool, backed by the shared zv::BufferPool.
class Pool final : public BufPool {
 public:
  explicit Pool(std::size_t size = kBufferSize) : pool_(size) {}
  Buffer Get() override { return pool_.Get(); }
  void Put(Buffer b) override {
    if (!b) return;
    assert(b->size() == pool_.BufferSize() && "invalid buffer size that's put into leaky buffer");
    pool_.Put(std::move(b));  // a foreign size is dropped, never pooled
  }
  std::size_t Idle() const { return pool_.Idle(); }

 private:
  zv::BufferPool pool_;
};

inline std::shared_ptr<BufPool> NewPool(std::size_t size = kBufferSize) {
  return std::make_shared<Pool>(size);
}

// Borrows one buffer for the holder's lifetime.
class Borrowed {
 public:
  explicit Borrowed(BufPool& pool) : pool_(pool), buf_(pool.Get()) {}
  ~Borrowed() { pool_.Put(std::move(buf_)); }
  Borrowed(const Borrowed&) = delete;
  Borrowed& operator=(const Borrowed&) = delete;
  std::span<uint8_t> span() { return {buf_->data(), buf_->size()}; }

 private:
  BufPool& pool_;
  Buffer buf_;
};

}  // namespace zv::socks5::bufferpool
