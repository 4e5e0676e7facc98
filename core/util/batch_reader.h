#pragma once
// An optional ability of a Connection that carries its bytes in frames and
// whose Read returns at most one frame: one call that also takes the further
// whole frames already received. Users find it with dynamic_cast and fall
// back to Read.
#include <span>

#include "util/connection.h"

namespace zv {

class BatchReader {
 public:
  virtual ~BatchReader() = default;
  // Waits like Read and returns what Read would, plus the bytes of the further
  // whole frames already received that fit in the rest of buf.
  virtual Task<Result<std::size_t>> ReadBatch(std::span<uint8_t> buf) = 0;
};

}  // namespace zv
