#pragma once
// A client connection read through a small buffer while the SOCKS5 messages
// are parsed: the parser asks for its exact steps (2 bytes, then the methods,
// ...), and answering each of them with a socket read of its own costs a trip
// through the scheduler per step. Here one socket read takes whatever the
// client has sent so far, the steps are served from it, and bytes the client
// sent behind its request stay buffered for the first Read of the relay.
// Once the buffer is drained, every Read goes straight to the connection.
#include <array>
#include <cstring>

#include "util/connection.h"

namespace zv::socks5 {

class ReadAheadConn final : public Connection {
 public:
  explicit ReadAheadConn(ConnPtr c) : c_(std::move(c)) {}

  Task<Result<std::size_t>> Read(std::span<uint8_t> buf) override {
    if (pos_ == end_) {
      // Small reads are parser steps: fill the buffer instead. Large ones are
      // the relay's: no copy through the buffer.
      if (buf.empty() || buf.size() >= buf_.size()) co_return co_await c_->Read(buf);
      auto n = co_await c_->Read(std::span<uint8_t>(buf_));
      if (!n) co_return Err(n.error());
      pos_ = 0;
      end_ = *n;
    }
    std::size_t n = std::min(buf.size(), end_ - pos_);
    std::memcpy(buf.data(), buf_.data() + pos_, n);
    pos_ += n;
    co_return n;
  }
  Task<Result<std::size_t>> Write(std::span<const uint8_t> data) override {
    return c_->Write(data);
  }
  void Close() override { c_->Close(); }
  Addr LocalAddr() const override { return c_->LocalAddr(); }
  Addr RemoteAddr() const override { return c_->RemoteAddr(); }
  void SetReadDeadline(TimePoint t) override { c_->SetReadDeadline(t); }
  void SetWriteDeadline(TimePoint t) override { c_->SetWriteDeadline(t); }

  const ConnPtr& Underlying() const { return c_; }

 private:
  ConnPtr c_;
  // A method request (2 + 255) or a request with a name (4 + 1 + 255 + 2) fits whole.
  std::array<uint8_t, 512> buf_;
  std::size_t pos_ = 0, end_ = 0;
};

}  // namespace zv::socks5
