#pragma once
// A TUN device in memory: the test pushes packets the "machine" sends and
// collects the packets the stack writes back. Reads block like the real one.
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

#include "iobased/tun_device.h"

namespace zv::ipstack::testing {

class FakeTunDevice final : public iobased::TUNDevice {
 public:
  // polled: the device also offers a readiness handle (an eventfd signalled
  // by Push, PushBurst and Close, reset by a read that finds nothing) and
  // reads without waiting.
  explicit FakeTunDevice(bool polled = false)
      : ready_(polled ? ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK) : -1) {}
  ~FakeTunDevice() override {
    if (ready_ >= 0) ::close(ready_);
  }

  // Queues one read result. With report_len set, Read reports that length
  // whatever the buffer size (a device that misreports).
  void Push(std::vector<uint8_t> pkt, std::optional<std::size_t> report_len = std::nullopt) {
    {
      std::lock_guard lk(mu_);
      in_.push_back({std::move(pkt), report_len});
    }
    Signal();
  }
  // Queues packets all at once: a polled reader gets a single edge for them.
  void PushBurst(std::vector<std::vector<uint8_t>> pkts) {
    {
      std::lock_guard lk(mu_);
      for (auto& p : pkts) in_.push_back({std::move(p), std::nullopt});
    }
    Signal();
  }

  int ReadinessHandle() const override { return ready_; }
  Result<std::optional<std::size_t>> TryReadPacket(std::span<uint8_t> buf,
                                                   iobased::PacketMeta& meta) override {
    meta = {};
    std::lock_guard lk(mu_);
    if (ready_ < 0) return Err("not a polled device");
    if (closed_) return Err(ClosedError());
    if (in_.empty()) {
      // Readable again only once something new is queued.
      uint64_t n;
      (void)!::read(ready_, &n, sizeof n);
      return std::optional<std::size_t>();
    }
    return std::optional<std::size_t>(PopLocked(buf));
  }

  // Holds every Write until Release (to let the outbound queue fill).
  void HoldWrites() {
    std::lock_guard lk(mu_);
    hold_ = true;
  }
  void Release() {
    {
      std::lock_guard lk(mu_);
      hold_ = false;
    }
    cv_.notify_all();
  }

  // Waits until at least n packets were written; returns them all.
  std::vector<std::vector<uint8_t>> WaitWritten(std::size_t n, std::chrono::milliseconds limit) {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, limit, [&] { return out_.size() >= n; });
    return out_;
  }
  std::size_t WritesStarted() {
    std::lock_guard lk(mu_);
    return writes_started_;
  }
  int Closes() {
    std::lock_guard lk(mu_);
    return closes_;
  }

  Result<void> Close() override {
    {
      std::lock_guard lk(mu_);
      closed_ = true;
      ++closes_;
    }
    Signal();
    return {};
  }

  Result<std::size_t> Read(std::span<uint8_t> buf) override {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return closed_ || !in_.empty(); });
    if (closed_) return Err(ClosedError());
    return PopLocked(buf);
  }

  Result<std::size_t> Write(std::span<const uint8_t> buf) override {
    std::unique_lock lk(mu_);
    ++writes_started_;
    cv_.notify_all();
    cv_.wait(lk, [&] { return closed_ || !hold_; });
    if (closed_) return Err(ClosedError());
    out_.emplace_back(buf.begin(), buf.end());
    cv_.notify_all();
    return buf.size();
  }

 private:
  std::size_t PopLocked(std::span<uint8_t> buf) {
    auto [pkt, report] = std::move(in_.front());
    in_.pop_front();
    std::size_t n = std::min(pkt.size(), buf.size());
    if (n > 0) std::memcpy(buf.data(), pkt.data(), n);  // an empty packet has no storage
    return report ? *report : n;
  }
  void Signal() {
    cv_.notify_all();
    uint64_t one = 1;
    if (ready_ >= 0) (void)!::write(ready_, &one, sizeof one);
  }

  const int ready_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::pair<std::vector<uint8_t>, std::optional<std::size_t>>> in_;
  std::vector<std::vector<uint8_t>> out_;
  bool closed_ = false;
  bool hold_ = false;
  int closes_ = 0;
  std::size_t writes_started_ = 0;
};

}  // namespace zv::ipstack::testing
