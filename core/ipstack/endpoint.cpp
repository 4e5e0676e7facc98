/*
 * Moves IP packets between a network stack and a TUN device, with a bounded queue on the outbound
 * side. Inbound, either a thread or an outside caller of ReadAvailable takes packets through
 * readOne, which refuses IPv6 and passes the rest on. Outbound, a packet may go straight to the
 * device while the queue is empty and idle, or else it waits for outboundLoop; the queue's busy
 * mark keeps the two routes in order. Attach starts the threads, so TakeOverReads has to come
 * before it. When reading ends, the outbound loop is cancelled too.
 */
#include "ipstack/endpoint.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <sys/socket.h>
#endif

#include <cstring>

#include "log/log.h"
#include "util/platform.h"

namespace zv::ipstack {

// ---- PacketQueue ----

PacketQueue::Put PacketQueue::TryPut(PacketPtr& p) {
  bool wake;
  {
    std::lock_guard lk(mu_);
    if (closed_) return Put::kClosed;
    if (q_.size() >= cap_) return Put::kFull;
    // p is moved from only here, so after kFull or kClosed the caller still owns the packet.
    q_.push_back(std::move(p));
    wake = waiting_;
  }
  // Only a sleeping consumer needs the (costly) wake-up.
  if (wake) cv_.notify_one();
  return Put::kOk;
}

// Sleeps until packets are queued and the busy mark is free, then appends the whole queue to out
// and returns true with the mark set; the caller must call Release after writing the batch.
// Returns false once stop() is true or the queue is closed. stop runs under mu_, so it must not
// call into the queue.
bool PacketQueue::TakeAll(std::vector<PacketPtr>& out, const std::function<bool()>& stop) {
  std::unique_lock lk(mu_);
  for (;;) {
    if (stop()) return false;
    if (!q_.empty() && !busy_) {
      busy_ = true;
      while (!q_.empty()) {
        out.push_back(std::move(q_.front()));
        q_.pop_front();
      }
      return true;
    }
    if (closed_) return false;
    waiting_ = true;
    cv_.wait(lk);
    waiting_ = false;
  }
}

// Claims the device for a writer that bypasses the queue. It fails while packets are queued or a
// batch is being written, so a direct packet cannot overtake an earlier one. Success must be
// paired with Release.
bool PacketQueue::TryClaimIdle() {
  std::lock_guard lk(mu_);
  if (closed_ || busy_ || !q_.empty()) return false;
  busy_ = true;
  return true;
}

void PacketQueue::Release() {
  bool wake;
  {
    std::lock_guard lk(mu_);
    busy_ = false;
    // A put during the busy time may have woken the consumer in vain, as TakeAll sleeps again
    // while busy_ is set, so it is woken once more.
    wake = waiting_ && !q_.empty();
  }
  if (wake) cv_.notify_one();
}

// Makes TakeAll check stop() again. Taking and dropping the lock closes the gap between a
// consumer's check and its sleep, where the notification would be lost.
void PacketQueue::Interrupt() {
  { std::lock_guard lk(mu_); }
  cv_.notify_all();
}

void PacketQueue::Close() {
  // Declared outside the locked block so that the dropped packets are destroyed after mu_ is
  // released.
  std::deque<PacketPtr> drop;
  {
    std::lock_guard lk(mu_);
    closed_ = true;
    drop.swap(q_);
  }
  cv_.notify_all();
}

std::size_t PacketQueue::Size() const {
  std::lock_guard lk(mu_);
  return q_.size();
}

// ---- Endpoint ----

Endpoint::Endpoint(iobased::TUNDevicePtr rw, uint32_t mtu, int offset)
    : rw_(std::move(rw)),
      mtu_(mtu),
      offload_(rw_ && rw_->Offloads()),
      offset_(offset),
      pool_(std::make_shared<BufferPool>(std::size_t(offset) + mtu, 4096)),
      large_pool_(std::make_shared<BufferPool>(iobased::kMaxOffloadPacket, 64)),
      queue_(defaultOutQueueLen) {}

// Clearing dispatcher_ under the exclusive lock waits for a delivery in progress. Closing the
// device then ends a blocked read, and closing the queue ends the outbound loop, so the joins can
// return.
Endpoint::~Endpoint() {
  {
    std::unique_lock lk(dmu_);
    dispatcher_ = nullptr;
  }
  Wait();
  Close();
  if (inbound_.joinable()) inbound_.join();
  if (outbound_.joinable()) outbound_.join();
}

PacketPtr Endpoint::NewPacket(std::size_t len) {
  if (len <= mtu_)
    return std::make_unique<PacketBuffer>(pool_, pool_->Get(), std::size_t(offset_), len);
  // Larger than the MTU (not made by the stack): a buffer of its own, not pooled.
  return std::make_unique<PacketBuffer>(
      nullptr, std::make_unique<std::vector<uint8_t>>(offset_ + len), std::size_t(offset_), len);
}

PacketPtr Endpoint::CopyPacket(std::span<const uint8_t> bytes) {
  auto p = NewPacket(bytes.size());
  std::memcpy(p->Data().data(), bytes.data(), bytes.size());
  return p;
}

// Returns how many packets were taken, counted from the front; the rest stay with the caller. A
// full queue is no error: five packets queued into room for three give 3. A direct write counts as
// taken even if the device refuses it.
Result<std::size_t> Endpoint::WritePackets(std::vector<PacketPtr>& pkts) {
  std::size_t n = 0;
  for (auto& p : pkts) {
    // Written here only when that cannot overtake a queued packet.
    if (direct_.load(std::memory_order_relaxed) && !cancelled_.load(std::memory_order_relaxed) &&
        queue_.TryClaimIdle()) {
      (void)writePacket(std::move(p));
      queue_.Release();
      ++n;
      continue;
    }
    switch (queue_.TryPut(p)) {
      case PacketQueue::Put::kOk:
        ++n;
        continue;
      case PacketQueue::Put::kFull:
        return n;
      case PacketQueue::Put::kClosed:
        if (n == 0) return Err("endpoint is closed for send", Errc::kClosed);
        return n;
    }
  }
  return n;
}

// False means nothing was written and the caller still has to send the packet; true means the
// device was tried, whatever its result. A device prefix rules this route out, since the parts
// leave no room for it.
bool Endpoint::TryWriteDirect(std::span<const std::span<const uint8_t>> parts,
                              const iobased::PacketMeta& meta) {
  if (offset_ != 0 || !direct_.load(std::memory_order_relaxed) ||
      cancelled_.load(std::memory_order_relaxed) || !queue_.TryClaimIdle())
    return false;
  std::size_t len = 0;
  for (auto part : parts) len += part.size();
  if (len > mtu_) large_out_.fetch_add(1, std::memory_order_relaxed);
  (void)rw_->WritePacketParts(parts, meta);
  queue_.Release();
  return true;
}

Result<void> Endpoint::WritePacket(PacketPtr pkt) {
  std::vector<PacketPtr> one;
  one.push_back(std::move(pkt));
  auto r = WritePackets(one);
  if (!r) return Err(r.error());
  return {};
}

void Endpoint::Attach(NetworkDispatcher* d) {
  {
    // Taking the lock exclusively also waits for a delivery in progress.
    std::unique_lock lk(dmu_);
    dispatcher_ = d;
  }
  std::call_once(once_, [this] {
    wg_.Add(polled_ ? 1 : 2);
    auto cancel = [this] {
      cancelled_.store(true);
      queue_.Interrupt();
    };
    outbound_ = std::thread([this] {
      platform::NameThisThread("zv-tun-out");
      outboundLoop();
      wg_.Done();
    });
    if (polled_) return;
    inbound_ = std::thread([this, cancel] {
      platform::NameThisThread("zv-tun-in");
      dispatchLoop(cancel);
      wg_.Done();
    });
  });
}

bool Endpoint::IsAttached() const {
  std::shared_lock lk(dmu_);
  return dispatcher_ != nullptr;
}

void Endpoint::InjectInbound(uint16_t protocol, PacketPtr pkt) {
  std::shared_lock lk(dmu_);
  if (dispatcher_) dispatcher_->DeliverNetworkPacket(protocol, std::move(pkt));
}

void Endpoint::Wait() { rw_->Close(); }

void Endpoint::Close() { queue_.Close(); }

// Reads one packet; without wait it returns kNone when nothing is there. large is the caller's
// scratch buffer, kept between calls: a small packet leaves it for the next read, a large one
// takes it along.
Endpoint::Got Endpoint::readOne(bool wait, PacketPtr& pkt, BufferPool::Buffer& large) {
  // An offloading device may hand over a segment of up to 64 KiB: it is read
  // into a large buffer, which becomes the packet when the segment is large;
  // a small packet is copied into an MTU-sized buffer instead, so a burst of
  // small packets does not pin 64 KiB each.
  if (offload_) {
    if (!large) large = large_pool_->Get();
    iobased::PacketMeta meta;
    const std::span<uint8_t> into(large->data(), large->size());
    std::size_t n;
    if (wait) {
      auto r = rw_->ReadPacket(into, meta);
      if (!r) return Got::kEnd;
      n = *r;
    } else {
      auto r = rw_->TryReadPacket(into, meta);
      if (!r) return Got::kEnd;
      if (!*r) return Got::kNone;
      n = **r;
    }
    if (n == 0) return Got::kSkip;
    if (n > mtu_) {
      large_in_.fetch_add(1, std::memory_order_relaxed);
      pkt = std::make_unique<PacketBuffer>(large_pool_, std::move(large), 0, n);
    } else {
      pkt = CopyPacket({large->data(), n});
    }
    pkt->meta = meta;
  } else {
    auto buf = pool_->Get();
    const std::span<uint8_t> into(buf->data(), buf->size());
    std::size_t n;
    if (wait) {
      auto r = rw_->Read(into);
      if (!r) {
        pool_->Put(std::move(buf));
        return Got::kEnd;
      }
      n = *r;
    } else {
      iobased::PacketMeta meta;
      auto r = rw_->TryReadPacket(into, meta);
      if (!r || !*r) {
        pool_->Put(std::move(buf));
        return r ? Got::kNone : Got::kEnd;
      }
      n = **r;
    }
    // With offset_ 4 and mtu_ 1500, for example, n from 5 to 1504 is accepted; a prefix with
    // nothing behind it is skipped.
    if (n == 0 || n > std::size_t(offset_) + mtu_ || n <= std::size_t(offset_)) {
      pool_->Put(std::move(buf));
      return Got::kSkip;
    }
    std::size_t len = n - std::size_t(offset_);
    pkt = std::make_unique<PacketBuffer>(pool_, std::move(buf), std::size_t(offset_), len);
  }
  if (auto d = pkt->Data(); !d.empty() && (d[0] >> 4) == 6) {
    // d points into pkt, so the reply is made before pkt is released.
    refuseIPv6(d);
    pkt.reset();
    return Got::kSkip;
  }
  return Got::kPacket;
}

void Endpoint::dispatchLoop(const std::function<void()>& cancel) {
  BufferPool::Buffer large;
  for (;;) {
    PacketPtr pkt;
    switch (readOne(true, pkt, large)) {
      case Got::kEnd:
        cancel();
        return;
      case Got::kPacket:
        break;
      default:
        continue;
    }
    // Held through the delivery, so Attach and the destructor cannot replace dispatcher_ while it
    // is in use.
    std::shared_lock lk(dmu_);
    if (!dispatcher_) {
      lk.unlock();
      zv::log::Error("e is not attached");
      continue;
    }
    // Every other packet goes in as IPv4: the stack has no other network protocol,
    // so anything else fails its validation and is dropped there.
    dispatcher_->DeliverNetworkPacket(kIPv4ProtocolNumber, std::move(pkt));
  }
}

bool Endpoint::TakeOverReads() {
  if (rw_->ReadinessHandle() < 0) return false;
  polled_ = true;
  return true;
}

// Skipped packets count toward max: with max 64 and three skipped, out gains 61 and the result is
// kMore, meaning the device may hold more.
Endpoint::ReadState Endpoint::ReadAvailable(std::vector<PacketPtr>& out, std::size_t max) {
  for (std::size_t i = 0; i < max; ++i) {
    PacketPtr pkt;
    switch (readOne(false, pkt, polled_large_)) {
      case Got::kEnd:
        cancelled_.store(true);
        queue_.Interrupt();
        return ReadState::kEnded;
      case Got::kNone:
        return ReadState::kDrained;
      case Got::kPacket:
        out.push_back(std::move(pkt));
        break;
      case Got::kSkip:
        break;
    }
  }
  return ReadState::kMore;
}

void Endpoint::refuseIPv6(std::span<const uint8_t> pkt) {
  auto reply = ICMPv6Unreachable(pkt);
  if (!reply) return;
  const int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::steady_clock::now().time_since_epoch())
                          .count();
  // Asked after the reply is built, so packets that get no reply do not use up the allowance.
  if (!v6_limiter_.Allow(now)) return;
  v6_refused_.fetch_add(1, std::memory_order_relaxed);
  (void)WritePacket(CopyPacket(*reply));
}

void Endpoint::outboundLoop() {
  std::vector<PacketPtr> batch;
  batch.reserve(defaultOutQueueLen);
  auto stop = [this] { return cancelled_.load(); };
  while (queue_.TakeAll(batch, stop)) {
    for (auto& p : batch) {
      if (cancelled_.load()) break;
      (void)writePacket(std::move(p));
    }
    batch.clear();
    // Comes after the writes, so direct writers stay out until the batch has been handled.
    queue_.Release();
  }
}

Result<void> Endpoint::writePacket(PacketPtr pkt) {
  std::span<uint8_t> out = pkt->Data();
  if (offset_ != 0) {
    // The address-family word of devices that prefix packets, network order.
    out = pkt->WithHeadroom();
    std::memset(out.data(), 0, std::size_t(offset_));
    // With offset_ 4 an IPv4 packet gets the bytes 0 0 0 2; a nonzero offset_ must be at least 4
    // for this index.
    out[3] = !pkt->Data().empty() && (pkt->Data()[0] >> 4) == 6 ? uint8_t(AF_INET6) : uint8_t(AF_INET);
  }
  if (pkt->Data().size() > mtu_) large_out_.fetch_add(1, std::memory_order_relaxed);
  auto r = offload_ ? rw_->WritePacket(out, pkt->meta) : rw_->Write(out);
  if (!r) return Err("invalid endpoint state", Errc::kOther);
  return {};
}

}  // namespace zv::ipstack
