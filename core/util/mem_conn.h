#pragma once
// A connection over fixed bytes: reads hand out the input in chunks of at
// most `chunk` bytes and then report the end of the stream; writes are kept.
// For fuzz harnesses and codec tests that need a Connection without sockets.
#include <algorithm>
#include <cstring>
#include <vector>

#include "util/connection.h"

namespace zv {

class MemConn final : public Connection {
 public:
  explicit MemConn(std::vector<uint8_t> input, std::size_t chunk = 4096) : in_(std::move(input)), chunk_(chunk) {}

  Task<Result<std::size_t>> Read(std::span<uint8_t> buf) override {
    if (closed_) co_return Err(ClosedError());
    if (pos_ >= in_.size()) co_return Err(EofError());
    std::size_t n = std::min({buf.size(), chunk_, in_.size() - pos_});
    std::memcpy(buf.data(), in_.data() + pos_, n);
    pos_ += n;
    co_return n;
  }
  Task<Result<std::size_t>> Write(std::span<const uint8_t> data) override {
    if (closed_) co_return Err(ClosedError());
    out_.insert(out_.end(), data.begin(), data.end());
    co_return data.size();
  }
  void Close() override { closed_ = true; }
  Addr LocalAddr() const override { return {}; }
  Addr RemoteAddr() const override { return {}; }
  void SetReadDeadline(TimePoint) override {}
  void SetWriteDeadline(TimePoint) override {}

  const std::vector<uint8_t>& Written() const { return out_; }

 private:
  std::vector<uint8_t> in_;
  std::size_t chunk_;
  std::size_t pos_ = 0;
  std::vector<uint8_t> out_;
  bool closed_ = false;
};

}  // namespace zv
