#pragma once
// Helpers shared by the multiplexer tests: loopback TCP pairs, a connection
// wrapper that records what the session does with it, and task runners.
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "util/net_conn.h"
#include "util/runtime.h"

namespace zv::mux::testing {

using namespace std::chrono_literals;

// Runs a task on a new strand; the future gets its result.
template <typename T>
std::future<T> Start(const Executor& ex, Task<T> t) {
  auto p = std::make_shared<std::promise<T>>();
  auto f = p->get_future();
  asio::co_spawn(asio::make_strand(ex), std::move(t), [p](std::exception_ptr e, T v) {
    if (e)
      p->set_exception(e);
    else
      p->set_value(std::move(v));
  });
  return f;
}

template <typename T>
T RunSync(const Executor& ex, Task<T> t) {
  return Start(ex, std::move(t)).get();
}

// Polls pred every few milliseconds for at most `limit`.
inline bool WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds limit = 10s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// Two connected loopback TCP connections.
inline std::pair<ConnPtr, ConnPtr> TcpPair(asio::io_context& ioc) {
  asio::ip::tcp::acceptor acc(ioc, {asio::ip::make_address("127.0.0.1"), 0});
  asio::ip::tcp::socket c(ioc);
  c.connect(acc.local_endpoint());
  auto s = acc.accept();
  auto a = std::make_shared<TcpConn>(std::move(c));
  auto b = std::make_shared<TcpConn>(std::move(s));
  a->SetNoDelay(true);
  b->SetNoDelay(true);
  return {a, b};
}

// Forwards to a connection and records the Write calls (their bytes, when
// asked to) and the bytes read.
class RecordingConn final : public Connection {
 public:
  RecordingConn(ConnPtr inner, bool keep_bytes) : inner_(std::move(inner)), keep_(keep_bytes) {}

  Task<Result<std::size_t>> Read(std::span<uint8_t> buf) override {
    auto r = co_await inner_->Read(buf);
    if (r) read_bytes_ += *r;
    co_return r;
  }
  Task<Result<std::size_t>> Write(std::span<const uint8_t> data) override {
    {
      std::lock_guard lk(mu_);
      ++write_calls_;
      if (keep_) writes_.emplace_back(data.begin(), data.end());
    }
    co_return co_await inner_->Write(data);
  }
  void Close() override { inner_->Close(); }
  Addr LocalAddr() const override { return inner_->LocalAddr(); }
  Addr RemoteAddr() const override { return inner_->RemoteAddr(); }
  void SetReadDeadline(TimePoint t) override { inner_->SetReadDeadline(t); }
  void SetWriteDeadline(TimePoint t) override { inner_->SetWriteDeadline(t); }

  std::vector<std::vector<uint8_t>> Writes() const {
    std::lock_guard lk(mu_);
    return writes_;
  }
  std::size_t WriteCalls() const {
    std::lock_guard lk(mu_);
    return write_calls_;
  }
  std::size_t ReadBytes() const { return read_bytes_.load(); }

 private:
  ConnPtr inner_;
  const bool keep_;
  mutable std::mutex mu_;
  std::vector<std::vector<uint8_t>> writes_;
  std::size_t write_calls_ = 0;
  std::atomic<std::size_t> read_bytes_{0};
};

// Deterministic test data, different per seed.
inline std::vector<uint8_t> Pattern(uint32_t seed, std::size_t n) {
  std::vector<uint8_t> v(n);
  uint32_t x = seed * 2654435761u + 12345;
  for (auto& b : v) {
    x = x * 1664525u + 1013904223u;
    b = uint8_t(x >> 24);
  }
  return v;
}

}  // namespace zv::mux::testing
