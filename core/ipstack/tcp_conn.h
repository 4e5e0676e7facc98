#pragma once
// A TCP connection terminated by the stack, as a zv::Connection. The pcb lives
// on the lwIP owner thread; readers and writers on any executor meet it through
// a small shared state: received segments wait in a queue (bounded by the TCP
// window, which only reopens as the reader consumes), and writes are staged
// and pumped into lwIP's send buffer as room appears.
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "ipstack/lwip_core.h"
#include "util/connection.h"
#include "util/event.h"
#include "util/small_queue.h"

namespace zv::ipstack::detail {

// One write waiting in a connection's stage: a copy of the writer's bytes, or
// the writer's own pooled buffer, which goes back to its pool with this.
struct StagedWrite {
  std::vector<uint8_t> copy;
  BufferPool::Buffer owned;
  std::shared_ptr<BufferPool> pool;
  std::size_t len = 0;

  StagedWrite() = default;
  StagedWrite(StagedWrite&&) = default;
  StagedWrite& operator=(StagedWrite&& o) noexcept {
    GiveBack();
    copy = std::move(o.copy);
    owned = std::move(o.owned);
    pool = std::move(o.pool);
    len = o.len;
    return *this;
  }
  ~StagedWrite() { GiveBack(); }
  const uint8_t* data() const { return owned ? owned->data() : copy.data(); }

 private:
  void GiveBack() {
    if (owned && pool) pool->Put(std::move(owned));
  }
};

class TcpConnState : public std::enable_shared_from_this<TcpConnState> {
 public:
  TcpConnState(std::shared_ptr<LwipCore> core, tcp_pcb* pcb);
  ~TcpConnState();

  // Owner thread: hooks the pcb's callbacks to this state.
  void Attach();

  std::shared_ptr<LwipCore> core;
  Addr local, remote;

  // Owner thread only.
  tcp_pcb* pcb = nullptr;
  std::shared_ptr<TcpConnState> self;  // keeps the state alive while the pcb refers to it

  // Read side.
  std::mutex rmu;
  SmallQueue<struct pbuf*> rq;
  std::size_t rq_off = 0;             // bytes of rq.front() already read
  std::size_t consumed = 0;           // read but not yet returned to the window
  std::vector<struct pbuf*> to_free;  // read fully, freed on the owner thread
  bool recved_posted = false;  // queued with the core to reopen the window
  bool eof = false;
  std::optional<Error> error;  // the pcb is gone (reset, aborted, stack closed)
  Event read_ev;

  // Write side. A write is copied into the stage and returns at once, like a
  // socket send buffer: the writer never waits for the owner thread unless the
  // stage is full, which saves two thread hand-offs per write.
  std::mutex wmu;
  SmallQueue<StagedWrite> wq;
  std::size_t wq_off = 0;    // bytes of wq.front() already handed to lwIP
  std::size_t wq_bytes = 0;  // staged bytes not yet handed to lwIP
  bool pump_posted = false;
  bool wwaiting = false;  // a writer waits for the stage to drain
  std::optional<Error> werror;
  Event write_ev;
  bool close_pending = false;  // owner thread: close once the stage is flushed

  std::atomic<bool> closed{false};

  // Owner thread.
  void PumpWrite();
  void ApplyRecved();
  void DoClose();
  void FinishClose();
  void Fail(Error e);

 private:
  static err_t OnRecv(void* arg, tcp_pcb* pcb, struct pbuf* p, err_t err);
  static err_t OnSent(void* arg, tcp_pcb* pcb, uint16_t len);
  static err_t OnPoll(void* arg, tcp_pcb* pcb);
  static void OnErr(void* arg, err_t err);
};

class StackTcpConn final : public Connection {
 public:
  explicit StackTcpConn(std::shared_ptr<TcpConnState> s) : s_(std::move(s)) {}
  ~StackTcpConn() override { Close(); }

  Task<Result<std::size_t>> Read(std::span<uint8_t> buf) override;
  bool ReadReady() const override;
  Task<Result<void>> WaitReadable() override;
  // One Write at a time per connection.
  Task<Result<std::size_t>> Write(std::span<const uint8_t> data) override;
  // Large writes stage the writer's buffer itself (lwIP copies it into its
  // segments anyway); small ones, and any without a pool, are copied, as a
  // large buffer held for a few bytes would be memory for nothing.
  Task<Result<std::size_t>> WritePooled(const std::shared_ptr<BufferPool>& pool, BufferPool::Buffer& buf,
                                        std::size_t n) override;
  void Close() override;
  Addr LocalAddr() const override { return s_->local; }
  Addr RemoteAddr() const override { return s_->remote; }
  void SetReadDeadline(TimePoint t) override { rd_ = t; }
  void SetWriteDeadline(TimePoint t) override { wd_ = t; }

 private:
  // Stages data, or *owned when given (taking it and refilling it from *pool).
  Task<Result<std::size_t>> Stage(std::span<const uint8_t> data, BufferPool::Buffer* owned,
                                  const std::shared_ptr<BufferPool>* pool);

  std::shared_ptr<TcpConnState> s_;
  std::atomic<TimePoint> rd_{kNoDeadline}, wd_{kNoDeadline};
};

// Bytes read but not yet returned to the window beyond which the window is
// reopened at once rather than with the next inbound batch (see QueueRecved).
inline constexpr std::size_t kUrgentRecved = 128 * 1024;

// Bytes a connection stages before a Write waits for lwIP to take them.
inline constexpr std::size_t kWriteStage = 256 * 1024;
// The smallest write whose pooled buffer is staged as it is.
inline constexpr std::size_t kStageBufferMin = 16 * 1024;

// Waits for ev until the deadline; false when the deadline passed first. A
// true may be a wake-up without news (callers look again and wait again).
// keep holds ev's owner while the deadline's timer may still notify it.
Task<bool> WaitUntil(Event& ev, TimePoint deadline, std::shared_ptr<void> keep);

Error LwipError(err_t err);

}  // namespace zv::ipstack::detail
