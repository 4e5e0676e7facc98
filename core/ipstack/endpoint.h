#pragma once
// The link endpoint: joins a packet device to the user-space stack. Packets the
// machine sends into the adapter are read by the inbound loop and handed to the
// attached dispatcher; packets the stack emits are queued (never blocking the
// stack) and written by the outbound loop. It knows nothing of flows.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <thread>
#include <vector>

#include "iobased/tun_device.h"
#include "util/buffer_pool.h"
#include "ipstack/icmp6.h"
#include "util/error.h"
#include "util/wait_group.h"

namespace zv::ipstack {

// One packet in a pooled buffer: `headroom` bytes of room before the packet,
// then `len` packet bytes. Back to its pool when destroyed (from any thread).
class PacketBuffer {
 public:
  PacketBuffer(std::shared_ptr<BufferPool> pool, BufferPool::Buffer buf, std::size_t headroom,
               std::size_t len)
      : pool_(std::move(pool)), buf_(std::move(buf)), headroom_(headroom), len_(len) {}
  ~PacketBuffer() {
    if (pool_) pool_->Put(std::move(buf_));
  }
  PacketBuffer(const PacketBuffer&) = delete;
  PacketBuffer& operator=(const PacketBuffer&) = delete;

  std::span<uint8_t> Data() { return {buf_->data() + headroom_, len_}; }
  std::size_t Headroom() const { return headroom_; }
  // The packet with its headroom in front (what a device with a link header gets).
  std::span<uint8_t> WithHeadroom() { return {buf_->data(), headroom_ + len_}; }

  // Offload facts that travel with the packet (offloading devices only).
  iobased::PacketMeta meta;

 private:
  std::shared_ptr<BufferPool> pool_;
  BufferPool::Buffer buf_;
  std::size_t headroom_;
  std::size_t len_;
};

using PacketPtr = std::unique_ptr<PacketBuffer>;

inline constexpr uint16_t kIPv4ProtocolNumber = 0x0800;

// What the stack attaches to receive inbound packets. Called on the inbound loop.
class NetworkDispatcher {
 public:
  virtual ~NetworkDispatcher() = default;
  virtual void DeliverNetworkPacket(uint16_t protocol, PacketPtr pkt) = 0;
};

// Bounded queue of packets between the stack and the outbound loop. Producers
// never wait: a full queue refuses the packet.
class PacketQueue {
 public:
  enum class Put { kOk, kFull, kClosed };
  explicit PacketQueue(std::size_t capacity) : cap_(capacity) {}

  Put TryPut(PacketPtr& p);
  // Waits for packets and moves all that are queued into out. Returns false
  // when the queue is closed and empty, or stop() turned true.
  bool TakeAll(std::vector<PacketPtr>& out, const std::function<bool()>& stop);
  // Claims the device for one writer when nothing is queued and nobody writes
  // (TakeAll claims it too, with the packets it returns); Release gives it back.
  bool TryClaimIdle();
  void Release();
  // Wakes a waiting TakeAll so that it looks at its stop condition.
  void Interrupt();
  // Closes the queue and drops every packet still in it.
  void Close();
  std::size_t Size() const;

 private:
  const std::size_t cap_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<PacketPtr> q_;
  bool closed_ = false;
  bool waiting_ = false;
  bool busy_ = false;  // a writer holds packets taken from here, or writes directly
};

class Endpoint {
 public:
  static constexpr std::size_t defaultOutQueueLen = 1024;
  static constexpr uint32_t kGSOMaxSize = 32768;

  // offset: bytes of link header before each packet on the device (0, or at least 4).
  Endpoint(iobased::TUNDevicePtr rw, uint32_t mtu, int offset);
  // Closes the device and the queue and waits for both loops.
  ~Endpoint();
  Endpoint(const Endpoint&) = delete;
  Endpoint& operator=(const Endpoint&) = delete;

  uint32_t MTU() const { return mtu_; }
  uint32_t Capabilities() const { return 0; }
  uint16_t MaxHeaderLength() const { return 0; }
  std::string LinkAddress() const { return {}; }
  uint32_t GSOMaxSize() const { return kGSOMaxSize; }
  // Whether packets may be large TCP segments with partial checksums (see
  // iobased::PacketMeta): inbound ones say so in their meta, outbound ones may.
  bool SupportedGSO() const { return offload_; }
  void AddHeader(PacketBuffer&) {}
  bool ParseHeader(PacketBuffer&) { return true; }
  void SetOnCloseAction(std::function<void()>) {}

  // A buffer for an outbound packet of len bytes, with room for the link header.
  PacketPtr NewPacket(std::size_t len);
  // A packet holding a copy of bytes (for a packet read into a scratch buffer).
  PacketPtr CopyPacket(std::span<const uint8_t> bytes);

  // Queues each packet without waiting. Stops at the first packet the queue
  // refuses: a full queue drops it and the count so far is the result; a
  // closed queue with nothing queued yet is an error.
  Result<std::size_t> WritePackets(std::vector<PacketPtr>& pkts);
  Result<void> WritePacket(PacketPtr pkt);

  // Records the dispatcher (null detaches); the first call starts both loops.
  // Returns once no delivery to the previous dispatcher is in progress.
  void Attach(NetworkDispatcher* d);
  bool IsAttached() const;
  // Hands a packet to the recorded dispatcher, if any.
  void InjectInbound(uint16_t protocol, PacketPtr pkt);
  // Closes the device; the inbound loop then ends, and with it the outbound loop.
  void Wait();
  // Closes the outbound queue and drops every packet still in it.
  void Close();

  // Lets the stack's thread write a packet to the device itself while nothing
  // is queued and the outbound loop is idle (order is kept), saving a thread
  // hand-off per packet. Only for devices whose Write never waits.
  void SetDirectWrites(bool on) { direct_ = on; }
  // With direct writes on, an idle queue and no link header: writes the packet
  // given in parts at once (no copy into one piece) and returns true; else
  // false, and the caller queues a copy.
  bool TryWriteDirect(std::span<const std::span<const uint8_t>> parts,
                      const iobased::PacketMeta& meta);

  // The stack's own thread reads the device when its readiness handle turns
  // readable, instead of an inbound loop that blocks in Read and hands each
  // batch over: one thread hand-off less per batch of packets. Only for devices
  // with a readiness handle (false otherwise); call before the first Attach,
  // which then starts the outbound loop only.
  bool TakeOverReads();
  int ReadinessHandle() const { return rw_->ReadinessHandle(); }
  enum class ReadState {
    kMore,     // stopped at max: more may wait
    kDrained,  // nothing more waits now
    kEnded,    // the device closed or failed; the outbound loop is told to stop
  };
  // Taken-over reads, from one thread: moves up to max waiting packets into out
  // without waiting. IPv6 ones are answered here, as by the inbound loop.
  ReadState ReadAvailable(std::vector<PacketPtr>& out, std::size_t max);

  // Both loops have ended (or never started).
  void WaitLoops() { wg_.Wait(); }
  int64_t LiveLoops() const { return wg_.Count(); }
  std::size_t QueuedPackets() const { return queue_.Size(); }
  // Packets longer than the MTU that crossed the device (offloaded TCP segments).
  uint64_t LargePacketsIn() const { return large_in_.load(std::memory_order_relaxed); }
  uint64_t LargePacketsOut() const { return large_out_.load(std::memory_order_relaxed); }
  // IPv6 packets answered with "administratively prohibited" (the stack carries IPv4 only).
  uint64_t IPv6Refused() const { return v6_refused_.load(std::memory_order_relaxed); }

 private:
  enum class Got { kPacket, kSkip, kNone, kEnd };
  // Reads one packet, waiting for it or not; kSkip: one was read and dropped
  // (or answered), kNone: none waits (only without waiting), kEnd: the device
  // is closed or failed. large: the reader's spare large buffer.
  Got readOne(bool wait, PacketPtr& pkt, BufferPool::Buffer& large);
  void dispatchLoop(const std::function<void()>& cancel);
  void outboundLoop();
  Result<void> writePacket(PacketPtr pkt);
  void refuseIPv6(std::span<const uint8_t> pkt);

  iobased::TUNDevicePtr rw_;
  const uint32_t mtu_;
  const bool offload_;
  const int offset_;
  std::shared_ptr<BufferPool> pool_;
  // Buffers for the large segments of an offloading device, read into in place.
  std::shared_ptr<BufferPool> large_pool_;
  PacketQueue queue_;
  mutable std::shared_mutex dmu_;
  NetworkDispatcher* dispatcher_ = nullptr;
  WaitGroup wg_;
  std::once_flag once_;
  ReplyLimiter v6_limiter_{200, 1000};
  std::atomic<uint64_t> v6_refused_{0};
  std::atomic<bool> cancelled_{false};
  std::atomic<bool> direct_{false};
  std::atomic<uint64_t> large_in_{0}, large_out_{0};
  std::thread inbound_, outbound_;
  bool polled_ = false;
  BufferPool::Buffer polled_large_;  // the taken-over reader's spare large buffer
};

}  // namespace zv::ipstack
