#pragma once
// A stream's received, not yet read bytes: a queue of pooled chunks, so a busy
// stream never reallocates and an idle one holds no memory.
#include <algorithm>
#include <cstring>
#include <memory>
#include <span>

#include "util/buffer_pool.h"
#include "util/small_queue.h"

namespace zv::mux {

class ChunkBuffer {
 public:
  explicit ChunkBuffer(std::shared_ptr<BufferPool> pool) : pool_(std::move(pool)) {}
  ~ChunkBuffer() { Clear(); }
  ChunkBuffer(const ChunkBuffer&) = delete;
  ChunkBuffer& operator=(const ChunkBuffer&) = delete;

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  void Append(std::span<const uint8_t> in) {
    while (!in.empty()) {
      if (chunks_.empty() || chunks_.back().wr == chunks_.back().buf->size())
        chunks_.push_back(Chunk{pool_->Get(), 0, 0});
      Chunk& c = chunks_.back();
      std::size_t n = std::min(in.size(), c.buf->size() - c.wr);
      std::memcpy(c.buf->data() + c.wr, in.data(), n);
      c.wr += n;
      size_ += n;
      in = in.subspan(n);
    }
  }

  // Moves up to out.size() bytes into out; returns the count.
  std::size_t Pop(std::span<uint8_t> out) {
    std::size_t got = 0;
    while (got < out.size() && !chunks_.empty()) {
      Chunk& c = chunks_.front();
      std::size_t n = std::min(out.size() - got, c.wr - c.rd);
      std::memcpy(out.data() + got, c.buf->data() + c.rd, n);
      c.rd += n;
      got += n;
      if (c.rd == c.wr) {
        pool_->Put(std::move(c.buf));
        chunks_.pop_front();
      }
    }
    size_ -= got;
    return got;
  }

  void Clear() {
    for (auto& c : chunks_) pool_->Put(std::move(c.buf));
    chunks_.clear();
    size_ = 0;
  }

 private:
  struct Chunk {
    BufferPool::Buffer buf;
    std::size_t rd = 0, wr = 0;
  };
  std::shared_ptr<BufferPool> pool_;
  SmallQueue<Chunk> chunks_;
  std::size_t size_ = 0;
};

}  // namespace zv::mux
