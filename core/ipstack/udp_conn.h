#pragma once
// A UDP flow terminated by the stack, as a zv::Connection: one per 4-tuple,
// one datagram per Read and per Write. Close removes the flow's pcb, so the
// next datagram of the same four values opens a new flow.
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "ipstack/lwip_core.h"
#include "util/connection.h"
#include "util/event.h"

namespace zv::ipstack::detail {

class UdpConnState : public std::enable_shared_from_this<UdpConnState> {
 public:
  // Datagrams waiting to be read beyond this many bytes are dropped.
  static constexpr std::size_t kMaxQueuedBytes = 512 * 1024;
  // Datagrams handed to the owner thread and not yet sent, beyond which Write drops.
  static constexpr std::size_t kMaxPendingBytes = 4 * 1024 * 1024;

  UdpConnState(std::shared_ptr<LwipCore> core, udp_pcb* pcb, Addr local, Addr remote);

  // Owner thread: the pcb's receive callback and the flow's first datagram.
  void Attach();
  void Deliver(struct pbuf* p);
  void Send(std::vector<uint8_t> data);
  void DoClose();
  void Fail(Error e);

  std::shared_ptr<LwipCore> core;
  Addr local, remote;
  udp_pcb* pcb = nullptr;  // owner thread only
  std::shared_ptr<UdpConnState> self;

  std::mutex mu;
  std::deque<std::vector<uint8_t>> q;
  std::size_t qbytes = 0;
  std::optional<Error> error;
  Event ev;
  std::atomic<std::size_t> pending{0};
  std::atomic<bool> closed{false};

 private:
  static void OnRecv(void* arg, udp_pcb* pcb, struct pbuf* p, const ip_addr_t* addr, uint16_t port);
};

class StackUdpConn final : public Connection {
 public:
  explicit StackUdpConn(std::shared_ptr<UdpConnState> s) : s_(std::move(s)) {}
  ~StackUdpConn() override { Close(); }

  Task<Result<std::size_t>> Read(std::span<uint8_t> buf) override;
  Task<Result<std::size_t>> Write(std::span<const uint8_t> data) override;
  void Close() override;
  Addr LocalAddr() const override { return s_->local; }
  Addr RemoteAddr() const override { return s_->remote; }
  void SetReadDeadline(TimePoint t) override { rd_ = t; }
  void SetWriteDeadline(TimePoint t) override { wd_ = t; }

 private:
  std::shared_ptr<UdpConnState> s_;
  std::atomic<TimePoint> rd_{kNoDeadline}, wd_{kNoDeadline};
};

}  // namespace zv::ipstack::detail
