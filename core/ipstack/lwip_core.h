#pragma once
// The one owner of lwIP: an io_context run by one thread. Every lwIP call
// happens there; other threads hand work over with Post. That loop is the
// handlers' own when one thread runs it (a flow's hand-offs to and from the
// stack are then queue pushes, not thread wake-ups), else one on a thread of
// its own. lwIP keeps global state, so one core exists per process at a time.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <unordered_set>
#include <vector>

#include "ipstack/endpoint.h"
#include "ipstack/stack_handler.h"
#include "lwip/netif.h"
#include "util/asio_util.h"
#include "util/event.h"

struct tcp_pcb;
struct tcp_pcb_listen;
struct udp_pcb;
struct pbuf;

namespace zv::ipstack::detail {

class UdpConnState;
class TcpConnState;

class LwipCore : public NetworkDispatcher, public std::enable_shared_from_this<LwipCore> {
 public:
  // Claims lwIP for this process; fails when another core still holds it.
  static Result<std::shared_ptr<LwipCore>> Create(Executor handler_ex, uint32_t mtu);
  ~LwipCore() override;

  // Brings up the netif on ep and starts the owner thread (or joins the handlers' loop).
  Result<void> Start(Endpoint* ep);
  // Aborts every connection, removes the netif and stops the owner thread (or
  // leaves the handlers' loop). Idempotent; may run on the owner thread when
  // that is the handlers' loop.
  void Shutdown();

  // Runs fn on the owner thread; false (fn dropped) once the core has stopped.
  template <typename F>
  bool Post(F&& fn) {
    std::shared_lock lk(post_mu_);
    if (stopped_) return false;
    asio::post(*ioc_, std::forward<F>(fn));
    return true;
  }
  bool OnOwnerThread() const { return ioc_->get_executor().running_in_this_thread(); }
  // Whether lwIP runs on the handlers' loop rather than a thread of its own.
  bool SharesHandlersLoop() const { return own_ioc_ == nullptr; }

  void SetHandler(std::shared_ptr<StackHandler> h);

  // NetworkDispatcher (inbound loop thread).
  void DeliverNetworkPacket(uint16_t protocol, PacketPtr pkt) override;

  // Owner thread only.
  // Wakes ev now, or, while a batch of inbound packets is being processed, once
  // the batch is done (a reader then finds the whole batch's data at one wake-up).
  void NotifySoon(Event& ev, std::shared_ptr<void> keep) {
    if (!batching_) {
      ev.Notify();
      return;
    }
    deferred_.emplace_back(&ev, std::move(keep));
  }
  struct netif* Netif() {
    return &netif_;
  }
  void ForgetUdp(UdpConnState* s) { udp_flows_.erase(s); }

  // Any thread: a reader consumed bytes of s, whose window reopens (and whose
  // read segments are freed) on the owner thread. Not urgent, that waits for
  // the next inbound batch or timer tick, which the owner thread runs anyway:
  // a bulk upload then costs no extra wake-up of the owner thread per read,
  // and the reopened window rides on the acknowledgements of that batch.
  // Urgent (much of the window is held), it runs at once.
  void QueueRecved(std::shared_ptr<TcpConnState> s, bool add, bool urgent);

  // Hooks called from inside lwIP (owner thread).
  bool AcceptAny(const struct netif* inp, uint32_t dest_be) const;
  tcp_pcb_listen* ListenAny(const struct netif* inp) const;
  udp_pcb* UdpAny(const struct netif* inp, uint16_t dest_port);
  // A SYN for a connection this stack holds in TIME-WAIT: true when the old
  // connection was dropped and the SYN queued again, to meet the listener.
  bool ReopenTimeWait(tcp_pcb* pcb, const struct tcp_hdr* hdr, const uint8_t* opt2,
                      const struct pbuf* p);

 private:
  LwipCore(Executor handler_ex, uint32_t mtu, asio::io_context* shared);
  // Runs fn on the owner thread and returns once it ran: at once when called
  // there, else posted and waited for. A loop that stopped without running it
  // (its owner went first) leaves it to this thread, as nothing else runs lwIP.
  void RunOnOwner(const std::function<void()>& fn);
  void BringUp();
  void Run();
  void ScheduleTimers();
  void DrainInbox();
  // Feeds a batch of inbound packets to lwIP (and empties it).
  void ProcessPackets(std::vector<PacketPtr>& batch);
  // Device reads taken over from the endpoint (see Endpoint::TakeOverReads).
  void TakeOverDeviceReads();
  void ArmDeviceRead();
  void ReadDevice();
  void StopDeviceReads();
  void ApplyPendingRecved();
  void SetupPcbs();
  void AbortAll();
  std::shared_ptr<StackHandler> Handler() const;

  static err_t NetifInit(struct netif* n);
  static err_t NetifOutput(struct netif* n, struct pbuf* p, const ip4_addr_t* dest);
  // Offload facts of an outbound TCP packet of len bytes whose headers start at
  // hdr (head bytes of it at hand): the pseudo-header sum goes into its
  // checksum field, and the segment size is set when the packet is large.
  void MarkOffload(uint8_t* hdr, std::size_t head, std::size_t len,
                   iobased::PacketMeta& meta) const;
  static err_t OnAccept(void* arg, tcp_pcb* newpcb, err_t err);
  static void OnUdpAny(void* arg, udp_pcb* pcb, struct pbuf* p, const ip_addr_t* addr,
                       uint16_t port);

  Executor handler_ex_;
  const uint32_t mtu_;
  std::unique_ptr<asio::io_context> own_ioc_;  // null when on the handlers' loop
  asio::io_context* ioc_;
  std::unique_ptr<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::unique_ptr<asio::steady_timer> timer_;
  std::thread thread_;
  std::shared_mutex post_mu_;
  bool stopped_ = false;
  bool started_ = false;
  std::once_flag shutdown_once_;

  mutable std::mutex handler_mu_;
  std::shared_ptr<StackHandler> handler_;

  std::mutex inbox_mu_;
  std::vector<PacketPtr> inbox_;
  std::size_t inbox_bytes_ = 0;
  bool drain_scheduled_ = false;
  bool batching_ = false;  // owner thread only

  std::mutex recved_mu_;
  std::vector<std::shared_ptr<TcpConnState>> recved_;
  bool recved_flush_posted_ = false;
  std::vector<std::pair<Event*, std::shared_ptr<void>>> deferred_;

  // Owner thread only.
#ifndef _WIN32
  std::unique_ptr<asio::posix::stream_descriptor> device_wait_;
#endif
  bool device_reads_ = false;
  std::vector<PacketPtr> read_batch_;
  Endpoint* ep_ = nullptr;
  bool offload_ = false;  // the device takes large TCP segments and partial checksums
  struct netif netif_ {};
  bool netif_up_ = false;
  bool serving_ = false;
  bool timers_stopped_ = false;       // lwIP's timers are not re-armed once set
  iobased::PacketMeta input_meta_{};  // of the packet lwIP is processing
  tcp_pcb_listen* listener_ = nullptr;
  udp_pcb* udp_any_ = nullptr;
  uint16_t udp_any_port_ = 0;
  std::unordered_set<UdpConnState*> udp_flows_;
};

}  // namespace zv::ipstack::detail
