#include "util/buffer_pool.h"

#include <algorithm>
#include <iterator>

namespace zv {

namespace {
// Every live pool, so one periodic call can shrink them all. A pool leaves
// the list in its destructor under the same lock a sweep holds.
std::mutex& RegistryMutex() {
  static std::mutex mu;
  return mu;
}
std::vector<BufferPool*>& Registry() {
  static std::vector<BufferPool*> pools;
  return pools;
}
}  // namespace

BufferPool::BufferPool(std::size_t size, std::size_t max_idle) : size_(size), max_idle_(max_idle) {
  std::lock_guard lk(RegistryMutex());
  Registry().push_back(this);
}

BufferPool::~BufferPool() {
  std::lock_guard lk(RegistryMutex());
  auto& pools = Registry();
  pools.erase(std::remove(pools.begin(), pools.end(), this), pools.end());
}

std::size_t BufferPool::ReleaseUnused() {
  std::vector<Buffer> gone;
  {
    std::lock_guard lk(mu_);
    const std::size_t n = std::min(low_, idle_.size());
    // The oldest idle buffers go; the ones given back last are the warmest.
    gone.assign(std::make_move_iterator(idle_.begin()), std::make_move_iterator(idle_.begin() + n));
    idle_.erase(idle_.begin(), idle_.begin() + n);
    low_ = idle_.size();
  }
  return gone.size() * size_;  // freed here, outside the pool's lock
}

std::size_t ReleaseUnusedBuffers() {
  std::lock_guard lk(RegistryMutex());
  std::size_t freed = 0;
  for (BufferPool* p : Registry()) freed += p->ReleaseUnused();
  return freed;
}

}  // namespace zv
