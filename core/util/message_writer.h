#pragma once
// An optional ability of a Connection: several messages in one call, each
// treated as if it came with a Write call of its own (a connection that frames
// what it is given frames each message apart), handed to the network together.
// Users find it with dynamic_cast and fall back to one Write per message.
#include <span>

#include "util/connection.h"

namespace zv {

class MessageWriter {
 public:
  virtual ~MessageWriter() = default;
  // Writes every message, in order; returns the bytes of all of them.
  virtual Task<Result<std::size_t>> WriteMessages(
      std::span<const std::span<const uint8_t>> msgs) = 0;
};

}  // namespace zv
