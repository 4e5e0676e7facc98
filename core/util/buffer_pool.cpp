#include "util/buffer_pool.h"

#include <algorithm>
#include <iterator>

namespace zv {

namespace {
// Every live pool, so one periodic call can shrink them all. A pool leaves
// the list in its destructor under the same lock a sweep holds.
struct PoolRegistry {
  std::mutex mu;
  std::vector<BufferPool*> pools;
  ~PoolRegistry();
};
// Set once the list is gone at exit. A pool may live in (or be held by) a
// static torn down after the list: it then has nothing to leave. Not a list
// kept forever instead: it would point at every pool still alive at exit, and
// the leak checker would take whatever holds one (a session left open, say)
// as reachable.
constinit bool g_registry_gone = false;
PoolRegistry::~PoolRegistry() { g_registry_gone = true; }
PoolRegistry& Registry() {
  static PoolRegistry r;
  return r;
}
}  // namespace

BufferPool::BufferPool(std::size_t size, std::size_t max_idle) : size_(size), max_idle_(max_idle) {
  PoolRegistry& r = Registry();
  std::lock_guard lk(r.mu);
  r.pools.push_back(this);
}

BufferPool::~BufferPool() {
  if (g_registry_gone) return;
  PoolRegistry& r = Registry();
  std::lock_guard lk(r.mu);
  auto& pools = r.pools;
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
  if (g_registry_gone) return 0;
  PoolRegistry& r = Registry();
  std::lock_guard lk(r.mu);
  std::size_t freed = 0;
  for (BufferPool* p : r.pools) freed += p->ReleaseUnused();
  return freed;
}

}  // namespace zv
