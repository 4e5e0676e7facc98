#include "ipstack/lwip_core.h"

#include <openssl/rand.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <future>
#include <random>

#include "ipstack/tcp_conn.h"
#include "ipstack/udp_conn.h"
#include "log/log.h"
#include "lwip/inet_chksum.h"
#include "lwip/init.h"
#include "lwip/ip4.h"
#include "lwip/ip4_frag.h"
#include "lwip/priv/tcp_priv.h"
#include "lwip/tcp.h"
#include "lwip/timeouts.h"
#include "lwip/udp.h"
#include "util/platform.h"
#include "util/runtime.h"

namespace zv::ipstack::detail {
namespace {

// lwIP is a set of globals: the core that owns them, and the claim on them.
std::atomic<bool> g_claimed{false};
LwipCore* g_core = nullptr;  // read by the hooks, on the owner thread only
std::once_flag g_lwip_init;

constexpr std::size_t kMaxInbox = 8192;           // packets waiting for the owner thread
constexpr std::size_t kMaxInboxBytes = 32 << 20;  // and their bytes (large segments)
// Packets read from the device per turn of the owner thread's loop, so that
// posted work (a reader's window update, a handler's send) runs in between.
constexpr std::size_t kReadBatch = 64;
constexpr uint16_t kMaxConnRequests = 2048;  // TCP handshakes in flight
constexpr uint32_t kTcpKeepaliveIdleMs = 60 * 1000;
constexpr uint32_t kTcpKeepaliveIntervalMs = 30 * 1000;
constexpr uint32_t kTcpKeepaliveCount = 3;

// With an offloading device lwIP writes TCP segments as large as an IPv4 packet
// allows (less room for options); the kernel cuts them only if it must.
constexpr uint16_t kOffloadMss = 65535 - 40 - 40;
constexpr uint16_t kOffloadNetifMtu = 0xffff;
// Checksums with an offloading device: TCP ones are left to the kernel on the
// way out; on the way in, packets the kernel vouches for skip the TCP and UDP checks.
constexpr uint16_t kOffloadChecksums = NETIF_CHECKSUM_ENABLE_ALL & ~NETIF_CHECKSUM_GEN_TCP;
constexpr uint16_t kOffloadTrustedChecksums =
    kOffloadChecksums & ~(NETIF_CHECKSUM_CHECK_TCP | NETIF_CHECKSUM_CHECK_UDP);

uint16_t Be16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }

asio::ip::address_v4 V4(const ip_addr_t* a) {
  return asio::ip::address_v4(lwip_ntohl(ip_2_ip4(a)->addr));
}

// An inbound packet lent to lwIP without a copy; back to the pool when lwIP frees it.
struct InPbuf {
  struct pbuf_custom pc;
  PacketBuffer* pkt;
};
static_assert(std::is_standard_layout_v<InPbuf>);

void FreeInPbuf(struct pbuf* p) {
  auto* c = reinterpret_cast<InPbuf*>(p);
  delete c->pkt;
  delete c;
}

// The ports of the TCP segment being processed (already in host order inside lwIP).
std::pair<uint16_t, uint16_t> CurrentTcpPorts() {
  const auto* iph = ip4_current_header();
  if (!iph) return {0, 0};
  const auto* tcph = reinterpret_cast<const uint8_t*>(iph) + IPH_HL_BYTES(iph);
  uint16_t src, dst;
  std::memcpy(&src, tcph, 2);
  std::memcpy(&dst, tcph + 2, 2);
  return {src, dst};
}

// The loop behind ex when one thread runs it, else null.
asio::io_context* OneThreadLoop(const Executor& ex) {
  if (ex.target_type() != typeid(asio::io_context::executor_type)) return nullptr;
  auto& ctx = ex.target<asio::io_context::executor_type>()->context();
  return zv::detail::RunByOneThread(&ctx) ? &ctx : nullptr;
}

}  // namespace

Result<std::shared_ptr<LwipCore>> LwipCore::Create(Executor handler_ex, uint32_t mtu) {
  if (g_claimed.exchange(true)) return Err("an IP stack already runs in this process");
  asio::io_context* shared = OneThreadLoop(handler_ex);
  return std::shared_ptr<LwipCore>(new LwipCore(std::move(handler_ex), mtu, shared));
}

LwipCore::LwipCore(Executor handler_ex, uint32_t mtu, asio::io_context* shared)
    : handler_ex_(std::move(handler_ex)),
      mtu_(mtu),
      own_ioc_(shared ? nullptr : std::make_unique<asio::io_context>(1)),
      ioc_(shared ? shared : own_ioc_.get()),
      work_(own_ioc_ ? std::make_unique<asio::executor_work_guard<asio::io_context::executor_type>>(
                           own_ioc_->get_executor())
                     : nullptr),
      timer_(std::make_unique<asio::steady_timer>(*ioc_)) {}

LwipCore::~LwipCore() {
  Shutdown();
  if (thread_.joinable()) thread_.join();
}

void LwipCore::RunOnOwner(const std::function<void()>& fn) {
  if (OnOwnerThread()) {
    fn();
    return;
  }
  auto claimed = std::make_shared<std::atomic<bool>>(false);
  auto done = std::make_shared<std::promise<void>>();
  auto ran = done->get_future();
  asio::post(*ioc_, [claimed, done, &fn] {
    if (claimed->exchange(true)) return;
    fn();
    done->set_value();
  });
  using namespace std::chrono_literals;
  while (ran.wait_for(20ms) != std::future_status::ready) {
    if (ioc_->stopped() && !claimed->exchange(true)) {
      fn();
      return;
    }
  }
}

Result<void> LwipCore::Start(Endpoint* ep) {
  ep_ = ep;
  offload_ = ep->SupportedGSO();
  // Packets, segments and staged writes are allocated and freed at a high rate.
  platform::KeepFreedMemoryUntilRelease();
  g_core = this;
  started_ = true;
  if (!own_ioc_) {
    RunOnOwner([this] { BringUp(); });
    return {};
  }
  std::promise<void> ready;
  auto done = ready.get_future();
  thread_ = std::thread([this, &ready] {
    platform::NameThisThread("zv-lwip");
    BringUp();
    ready.set_value();
    Run();
  });
  done.wait();
  return {};
}

void LwipCore::BringUp() {
  std::call_once(g_lwip_init, [] { lwip_init(); });
  ip4_addr_t addr, mask, gw;
  // lwIP routes only through a netif with an address; this one is never a destination.
  IP4_ADDR(&addr, 0, 0, 0, 1);
  IP4_ADDR(&mask, 255, 255, 255, 255);
  ip4_addr_set_any(&gw);
  netif_add(&netif_, &addr, &mask, &gw, this, &LwipCore::NetifInit, ip4_input);
  if (offload_) NETIF_SET_CHECKSUM_CTRL(&netif_, kOffloadChecksums);
  netif_set_default(&netif_);
  netif_set_link_up(&netif_);
  netif_set_up(&netif_);
  netif_up_ = true;
  SetupPcbs();
  ScheduleTimers();
  TakeOverDeviceReads();
}

void LwipCore::Run() {
  for (;;) {
    try {
      own_ioc_->run();
      return;
    } catch (const std::exception& e) {
      zv::log::Error("IP stack: {}", e.what());
    }
  }
}

void LwipCore::ScheduleTimers() {
  if (timers_stopped_) return;
  ApplyPendingRecved();
  sys_check_timeouts();
  uint32_t next = sys_timeouts_sleeptime();
  if (next > TCP_TMR_INTERVAL) next = TCP_TMR_INTERVAL;
  timer_->expires_after(std::chrono::milliseconds(next));
  // Every handler the core leaves on the loop holds it: on the handlers' loop
  // it may run after Shutdown returned.
  timer_->async_wait([self = shared_from_this()](std::error_code ec) {
    // A wait that expired just before the stop's cancel() still completes
    // without an error; it must not arm the timer again, or the loop never
    // runs out of work and Shutdown's join waits for ever.
    if (!ec) self->ScheduleTimers();
  });
}

err_t LwipCore::NetifInit(struct netif* n) {
  auto* core = static_cast<LwipCore*>(n->state);
  n->name[0] = 't';
  n->name[1] = 'u';
  // An offloading device takes TCP segments of any size; lwIP must not cut them.
  n->mtu = core->offload_ ? kOffloadNetifMtu : uint16_t(std::min<uint32_t>(core->mtu_, 0xffff));
  n->output = &LwipCore::NetifOutput;
  // No broadcast flag: only 255.255.255.255 counts as broadcast on this link.
  n->flags = 0;
  return ERR_OK;
}

err_t LwipCore::NetifOutput(struct netif* n, struct pbuf* p, const ip4_addr_t* dest) {
  auto* core = static_cast<LwipCore*>(n->state);
  if (!core->ep_) return ERR_IF;
  if (core->offload_ && p->tot_len > core->mtu_ && p->len >= 20 &&
      static_cast<const uint8_t*>(p->payload)[9] != IP_PROTO_TCP) {
    // Only TCP crosses as a large segment; anything else is cut here as it
    // would have been with the device's own MTU.
    n->mtu = uint16_t(std::min<uint32_t>(core->mtu_, 0xffff));
    err_t e = ip4_frag(p, n, dest);
    n->mtu = kOffloadNetifMtu;
    return e;
  }
  iobased::PacketMeta meta;
  if (core->offload_)
    core->MarkOffload(static_cast<uint8_t*>(p->payload), p->len, p->tot_len, meta);
  // Straight from lwIP's buffers when the device can take it now.
  constexpr std::size_t kMaxParts = 32;
  std::span<const uint8_t> parts[kMaxParts];
  std::size_t n_parts = 0;
  for (struct pbuf* q = p; q && n_parts < kMaxParts; q = q->next)
    parts[n_parts++] = {static_cast<const uint8_t*>(q->payload), q->len};
  std::size_t covered = 0;
  for (std::size_t i = 0; i < n_parts; ++i) covered += parts[i].size();
  if (covered == p->tot_len && core->ep_->TryWriteDirect({parts, n_parts}, meta)) return ERR_OK;
  // Queued: lwIP keeps its pbufs (retransmissions), so the outbound loop gets a flat copy.
  auto pkt = core->ep_->NewPacket(p->tot_len);
  pbuf_copy_partial(p, pkt->Data().data(), p->tot_len, 0);
  pkt->meta = meta;
  (void)core->ep_->WritePacket(std::move(pkt));
  return ERR_OK;
}

void LwipCore::MarkOffload(uint8_t* d, std::size_t head, std::size_t len,
                           iobased::PacketMeta& meta) const {
  if (head < 20 || d[9] != IP_PROTO_TCP) return;
  std::size_t ihl = std::size_t(d[0] & 0x0f) * 4;
  if (head < ihl + 20 || len < ihl + 20) return;
  std::size_t hl = ihl + std::size_t(d[ihl + 12] >> 4) * 4;
  // The checksum field gets the pseudo-header sum; the kernel adds the rest.
  uint32_t sum = uint32_t(Be16(&d[12])) + Be16(&d[14]) + Be16(&d[16]) + Be16(&d[18]) +
                 IP_PROTO_TCP + uint32_t(len - ihl);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  d[ihl + 16] = uint8_t(sum >> 8);
  d[ihl + 17] = uint8_t(sum);
  meta.needs_csum = true;
  meta.csum_start = uint16_t(ihl);
  meta.csum_offset = 16;
  if (len > mtu_ && mtu_ > hl) meta.gso_size = uint16_t(mtu_ - hl);
}

void LwipCore::SetupPcbs() {
  tcp_pcb* t = tcp_new();
  tcp_bind(t, IP4_ADDR_ANY, 0);
  tcp_pcb* l = tcp_listen_with_backlog(t, 0xff);
  listener_ = reinterpret_cast<tcp_pcb_listen*>(l);
  tcp_backlog_set(l, kMaxConnRequests);
  tcp_arg(l, this);
  tcp_accept(l, &LwipCore::OnAccept);

  udp_any_ = udp_new();
  udp_recv(udp_any_, &LwipCore::OnUdpAny, this);
}

void LwipCore::DeliverNetworkPacket(uint16_t, PacketPtr pkt) {
  {
    std::lock_guard lk(inbox_mu_);
    // The owner thread is far behind: drop, as a full receive ring would.
    const std::size_t len = pkt->Data().size();
    if (inbox_.size() >= kMaxInbox || inbox_bytes_ + len > kMaxInboxBytes) return;
    inbox_bytes_ += len;
    inbox_.push_back(std::move(pkt));
    // One drain at a time; it takes what arrives while it runs.
    if (drain_scheduled_) return;
    drain_scheduled_ = true;
  }
  if (!Post([self = shared_from_this()] { self->DrainInbox(); })) {
    std::lock_guard lk(inbox_mu_);
    inbox_.clear();
    inbox_bytes_ = 0;
    drain_scheduled_ = false;
  }
}

void LwipCore::QueueRecved(std::shared_ptr<TcpConnState> s, bool add, bool urgent) {
  // Once stopped, nothing runs the list any more: a state left in it would
  // keep the core alive; its segments go with the state instead.
  std::shared_lock stop_lk(post_mu_);
  if (stopped_) return;
  bool post = false;
  {
    std::lock_guard lk(recved_mu_);
    if (add) recved_.push_back(std::move(s));
    if (urgent && !recved_flush_posted_) post = recved_flush_posted_ = true;
  }
  if (post) asio::post(*ioc_, [self = shared_from_this()] { self->ApplyPendingRecved(); });
}

void LwipCore::ApplyPendingRecved() {
  std::vector<std::shared_ptr<TcpConnState>> todo;
  {
    std::lock_guard lk(recved_mu_);
    recved_flush_posted_ = false;
    if (recved_.empty()) return;
    todo.swap(recved_);
  }
  for (auto& s : todo) s->ApplyRecved();
}

void LwipCore::DrainInbox() {
  std::vector<PacketPtr> batch;
  for (;;) {
    {
      std::lock_guard lk(inbox_mu_);
      if (inbox_.empty()) {
        drain_scheduled_ = false;
        return;
      }
      batch.swap(inbox_);
      inbox_bytes_ = 0;
    }
    ProcessPackets(batch);
  }
}

void LwipCore::ProcessPackets(std::vector<PacketPtr>& batch) {
  // Windows reopened by readers since the last batch go out with this
  // batch's acknowledgements.
  ApplyPendingRecved();
  batching_ = true;
  for (auto& pkt : batch) {
    if (!netif_up_) break;
    auto data = pkt->Data();
    const iobased::PacketMeta pkt_meta = pkt->meta;
    if (offload_)
      NETIF_SET_CHECKSUM_CTRL(&netif_, pkt->meta.needs_csum || pkt->meta.csum_valid
                                           ? kOffloadTrustedChecksums
                                           : kOffloadChecksums);
    auto* c = new InPbuf{};
    c->pc.custom_free_function = &FreeInPbuf;
    c->pkt = pkt.release();
    struct pbuf* p = pbuf_alloced_custom(PBUF_RAW, uint16_t(data.size()), PBUF_REF, &c->pc,
                                         data.data(), uint16_t(data.size()));
    if (!p) {
      FreeInPbuf(&c->pc.pbuf);
      continue;
    }
    input_meta_ = pkt_meta;
    if (netif_.input(p, &netif_) != ERR_OK) pbuf_free(p);
  }
  batching_ = false;
  for (auto& [ev, keep] : deferred_) ev->Notify();
  deferred_.clear();
  batch.clear();
}

void LwipCore::TakeOverDeviceReads() {
#ifndef _WIN32
  // The device's descriptor joins this thread's event loop; it stays the
  // device's (released, never closed, here).
  const int fd = ep_->ReadinessHandle();
  if (fd < 0) return;
  auto wait = std::make_unique<asio::posix::stream_descriptor>(*ioc_);
  std::error_code ec;
  wait->assign(fd, ec);
  if (ec) {
    zv::log::Info("IP stack: the adapter is read by a thread of its own: {}", ec.message());
    return;
  }
  if (!ep_->TakeOverReads()) {
    (void)wait->release();
    return;
  }
  device_wait_ = std::move(wait);
  device_reads_ = true;
  ArmDeviceRead();
#endif
}

void LwipCore::ArmDeviceRead() {
#ifndef _WIN32
  if (!device_reads_) return;
  device_wait_->async_wait(asio::posix::stream_descriptor::wait_read,
                           [self = shared_from_this()](std::error_code ec) {
                             if (!ec) self->ReadDevice();
                           });
#endif
}

void LwipCore::ReadDevice() {
  if (!device_reads_) return;
  const auto state = ep_->ReadAvailable(read_batch_, kReadBatch);
  ProcessPackets(read_batch_);
  switch (state) {
    case Endpoint::ReadState::kMore:
      // More wait: read on after what else is queued here. A new wait would
      // learn the same at the cost of an epoll_ctl and an epoll_wait.
      asio::post(*ioc_, [self = shared_from_this()] { self->ReadDevice(); });
      break;
    case Endpoint::ReadState::kDrained:
      ArmDeviceRead();
      break;
    case Endpoint::ReadState::kEnded:
      StopDeviceReads();
      break;
  }
}

void LwipCore::StopDeviceReads() {
  device_reads_ = false;
#ifndef _WIN32
  // Cancels the wait (its handler sees the abort) and leaves the descriptor open.
  if (device_wait_) (void)device_wait_->release();
#endif
}

void LwipCore::SetHandler(std::shared_ptr<StackHandler> h) {
  bool on = h != nullptr;
  {
    std::lock_guard lk(handler_mu_);
    handler_ = std::move(h);
  }
  {
    std::shared_lock lk(post_mu_);
    if (stopped_) return;
  }
  // Applied on the owner thread before returning, so that every packet read
  // after this call meets the new setting.
  RunOnOwner([this, on] { serving_ = on; });
}

std::shared_ptr<StackHandler> LwipCore::Handler() const {
  std::lock_guard lk(handler_mu_);
  return handler_;
}

bool LwipCore::AcceptAny(const struct netif* inp, uint32_t dest_be) const {
  if (inp != &netif_ || !netif_up_) return false;
  uint32_t d = lwip_ntohl(dest_be);
  // Every unicast destination; not broadcast, multicast or 0.0.0.0.
  return d != 0 && d != 0xffffffffu && (d >> 28) != 0xe;
}

tcp_pcb_listen* LwipCore::ListenAny(const struct netif* inp) const {
  if (inp != &netif_ || !serving_) return nullptr;
  return listener_;
}

udp_pcb* LwipCore::UdpAny(const struct netif* inp, uint16_t dest_port) {
  if (inp != &netif_ || !serving_) return nullptr;
  udp_any_port_ = dest_port;
  return udp_any_;
}

bool LwipCore::ReopenTimeWait(tcp_pcb* pcb, const struct tcp_hdr* hdr, const uint8_t* opt2,
                              const struct pbuf* p) {
  // The stack closed first, so it holds the connection for 2 MSL while the
  // client's side is gone at once: the client may well dial again from the same
  // port. lwIP would answer that SYN with an ACK (or a reset) for ever, and the
  // client's connect would time out. As RFC 1122 (4.2.2.13) allows, a SYN whose
  // sequence number is beyond the old connection's ends it and opens a new one.
  // lwIP has already turned the ports, numbers and window to host order here.
  const uint8_t flags = TCPH_FLAGS(hdr);
  if ((flags & (TCP_SYN | TCP_ACK | TCP_RST | TCP_FIN)) != TCP_SYN) return false;
  if (!TCP_SEQ_GT(hdr->seqno, pcb->rcv_nxt)) return false;
  // Rebuilt from its headers, so only a SYN without data whose options lie in
  // one piece (a client's SYN always does); anything else gets lwIP's answer.
  const auto* iph = ip4_current_header();
  if (!iph || opt2 != nullptr || p->tot_len != 0) return false;
  const std::size_t ihl = IPH_HL_BYTES(iph), thl = TCPH_HDRLEN_BYTES(hdr);
  if (ihl < IP_HLEN || thl < TCP_HLEN) return false;

  auto pkt = ep_->NewPacket(ihl + thl);
  uint8_t* d = pkt->Data().data();
  std::memcpy(d, iph, ihl);
  std::memcpy(d + ihl, hdr, thl);
  auto* ip = reinterpret_cast<struct ip_hdr*>(d);
  IPH_LEN_SET(ip, lwip_htons(uint16_t(ihl + thl)));
  IPH_OFFSET_SET(ip, IPH_OFFSET(iph) & PP_HTONS(IP_DF));
  IPH_CHKSUM_SET(ip, 0);
  IPH_CHKSUM_SET(ip, inet_chksum(ip, uint16_t(ihl)));
  auto* tcp = reinterpret_cast<struct tcp_hdr*>(d + ihl);
  tcp->src = lwip_htons(hdr->src);
  tcp->dest = lwip_htons(hdr->dest);
  tcp->seqno = lwip_htonl(hdr->seqno);
  tcp->ackno = lwip_htonl(hdr->ackno);
  tcp->wnd = lwip_htons(hdr->wnd);
  pkt->meta = input_meta_;

  tcp_pcb_remove(&tcp_tw_pcbs, pcb);
  tcp_free(pcb);
  // Processed right after the packet at hand, by the drain that runs now.
  DeliverNetworkPacket(kIPv4ProtocolNumber, std::move(pkt));
  return true;
}

// Per-connection TCP options: keep-alive 60 s idle, 30 s apart, 3 probes. The
// 512 KiB send and receive buffers are the stack's own size for every connection.
Result<void> setSocketOptions(tcp_pcb* pcb) {
  ip_set_option(pcb, SOF_KEEPALIVE);
  pcb->keep_idle = kTcpKeepaliveIdleMs;
  pcb->keep_intvl = kTcpKeepaliveIntervalMs;
  pcb->keep_cnt = kTcpKeepaliveCount;
  // Relayed writes are whole chunks already; Nagle would only add delay.
  tcp_nagle_disable(pcb);
  return {};
}

err_t LwipCore::OnAccept(void* arg, tcp_pcb* newpcb, err_t err) {
  auto* core = static_cast<LwipCore*>(arg);
  if (newpcb == nullptr || err != ERR_OK) {
    auto [sport, dport] = CurrentTcpPorts();
    zv::log::Info("TCP CreateEndpoint fail: {}:{}->{}:{} {}",
                  V4(ip_current_dest_addr()).to_string(), dport,
                  V4(ip_current_src_addr()).to_string(), sport, LwipError(err).msg);
    return ERR_OK;
  }
  auto handler = core->Handler();
  if (!handler) {
    tcp_abort(newpcb);
    return ERR_ABRT;
  }
  if (auto r = setSocketOptions(newpcb); !r) {
    zv::log::Info("TCP setSocketOptions fail: {}", r.error().msg);
    tcp_abort(newpcb);
    return ERR_ABRT;
  }
  // Large segments from the start: the congestion window is sized from the mss
  // right after this callback.
  if (core->offload_) newpcb->mss = kOffloadMss;
  auto state = std::make_shared<TcpConnState>(core->shared_from_this(), newpcb);
  state->Attach();
  ConnPtr conn = std::make_shared<StackTcpConn>(state);
  zv::log::Debug("[TCP] {} -> {}", conn->RemoteAddr().ToString(), conn->LocalAddr().ToString());
  // On the handlers' loop the task starts right here, inside lwIP's input
  // (co_spawn dispatches), and runs up to its first wait. That is sound only
  // because a flow reaches lwIP through Post alone, never by a direct call.
  Spawn(core->handler_ex_,
        [handler, conn]() mutable { return handler->HandleTCP(std::move(conn)); });
  return ERR_OK;
}

void LwipCore::OnUdpAny(void* arg, udp_pcb*, struct pbuf* p, const ip_addr_t* addr, uint16_t port) {
  auto* core = static_cast<LwipCore*>(arg);
  ip_addr_t dest = *ip_current_dest_addr();
  ip_addr_t src = *addr;
  uint16_t dport = core->udp_any_port_;
  Addr local{"udp", V4(&dest), dport};
  Addr remote{"udp", V4(&src), port};
  auto handler = core->Handler();
  if (!handler || local.ip.to_v4().to_uint() == 0xffffffffu || local.ip.is_multicast()) {
    pbuf_free(p);
    return;
  }
  auto fail = [&](const std::string& why) {
    zv::log::Info("UDP CreateEndpoint fail: {}:{}->{}:{} {}", local.ip.to_string(), local.port,
                  remote.ip.to_string(), remote.port, why);
  };
  udp_pcb* npcb = udp_new();
  if (!npcb) {
    fail("out of memory");
    pbuf_free(p);
    return;
  }
  // Many flows share one destination address and port; each is connected to its source.
  ip_set_option(npcb, SOF_REUSEADDR);
  err_t e = udp_bind(npcb, &dest, dport);
  if (e == ERR_OK) e = udp_connect(npcb, &src, port);
  if (e != ERR_OK) {
    fail(LwipError(e).msg);
    udp_remove(npcb);
    pbuf_free(p);
    return;
  }
  auto state = std::make_shared<UdpConnState>(core->shared_from_this(), npcb, local, remote);
  state->Attach();
  core->udp_flows_.insert(state.get());
  state->Deliver(p);
  ConnPtr conn = std::make_shared<StackUdpConn>(state);
  zv::log::Debug("[UDP] {} -> {}", remote.ToString(), local.ToString());
  Spawn(core->handler_ex_,
        [handler, conn]() mutable { return handler->HandleUDP(std::move(conn)); });
}

void LwipCore::AbortAll() {
  serving_ = false;
  auto flows = std::move(udp_flows_);
  udp_flows_.clear();
  for (auto* s : flows) {
    if (s->pcb) udp_remove(s->pcb);
    s->pcb = nullptr;
    s->Fail(Error{"IP stack closed", Errc::kClosed});
  }
  // Aborting answers each connection with a reset and tells its state.
  while (tcp_active_pcbs) tcp_abort(tcp_active_pcbs);
  while (tcp_tw_pcbs) tcp_abort(tcp_tw_pcbs);
  if (listener_) tcp_close(reinterpret_cast<tcp_pcb*>(listener_));
  listener_ = nullptr;
  if (udp_any_) udp_remove(udp_any_);
  udp_any_ = nullptr;
  if (netif_up_) netif_remove(&netif_);
  netif_up_ = false;
  std::lock_guard lk(inbox_mu_);
  inbox_.clear();
  inbox_bytes_ = 0;
}

void LwipCore::Shutdown() {
  std::call_once(shutdown_once_, [this] {
    if (!started_) {
      g_claimed.store(false);
      return;
    }
    // The caller may destroy the endpoint once this returns: nothing that is
    // still queued here may read or write the device after it.
    RunOnOwner([this] {
      AbortAll();
      StopDeviceReads();
      ep_ = nullptr;
    });
    {
      std::unique_lock lk(post_mu_);
      stopped_ = true;
    }
    // What was posted before the stop still runs (it may free segments, which
    // is lwIP's business); the claim on lwIP goes only after it. Null keep:
    // called from the destructor, when no handler holds the core any more.
    auto keep = weak_from_this().lock();
    auto finish = [this, keep] {
      ApplyPendingRecved();
      timers_stopped_ = true;
      timer_->cancel();
      work_.reset();
      g_core = nullptr;
      g_claimed.store(false);
    };
    if (own_ioc_) {
      asio::post(*ioc_, std::move(finish));
      thread_.join();
    } else if (keep && OnOwnerThread()) {
      asio::post(*ioc_, std::move(finish));
    } else {
      // Behind everything posted before the stop.
      RunOnOwner(finish);
    }
  });
}

}  // namespace zv::ipstack::detail

// ---- lwIP port and hooks ----

using zv::ipstack::detail::g_core;

namespace {

uint64_t Rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

// SipHash-2-4: a keyed PRF, small enough to run on every SYN.
uint64_t SipHash24(const uint8_t key[16], const uint8_t* in, std::size_t len) {
  uint64_t k0, k1;
  std::memcpy(&k0, key, 8);
  std::memcpy(&k1, key + 8, 8);
  uint64_t v0 = 0x736f6d6570736575ULL ^ k0, v1 = 0x646f72616e646f6dULL ^ k1;
  uint64_t v2 = 0x6c7967656e657261ULL ^ k0, v3 = 0x7465646279746573ULL ^ k1;
  auto round = [&] {
    v0 += v1;
    v1 = Rotl(v1, 13);
    v1 ^= v0;
    v0 = Rotl(v0, 32);
    v2 += v3;
    v3 = Rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = Rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = Rotl(v1, 17);
    v1 ^= v2;
    v2 = Rotl(v2, 32);
  };
  std::size_t full = len / 8 * 8;
  for (std::size_t i = 0; i < full; i += 8) {
    uint64_t m;
    std::memcpy(&m, in + i, 8);
    v3 ^= m;
    round();
    round();
    v0 ^= m;
  }
  uint64_t b = uint64_t(len) << 56;
  for (std::size_t i = 0; i < len - full; ++i) b |= uint64_t(in[full + i]) << (8 * i);
  v3 ^= b;
  round();
  round();
  v0 ^= b;
  v2 ^= 0xff;
  round();
  round();
  round();
  round();
  return v0 ^ v1 ^ v2 ^ v3;
}

const uint8_t* IsnKey() {
  static uint8_t key[16];
  static std::once_flag once;
  std::call_once(once, [] {
    if (RAND_bytes(key, sizeof key) != 1) {
      // No secure source: fall back to the OS's, never to a constant.
      std::random_device rd;
      for (auto& b : key) b = uint8_t(rd());
    }
  });
  return key;
}

}  // namespace

extern "C" {

u32_t sys_now(void) {
  using namespace std::chrono;
  return u32_t(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

uint32_t zv_lwip_rand(void) {
  uint32_t v = 0;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof v) != 1)
    v = uint32_t(std::random_device{}());
  return v;
}

void zv_lwip_assert(const char* msg, const char* file, int line) {
  zv::log::Error("lwIP assertion failed: {} at {}:{}", msg, file, line);
  std::abort();
}

int zv_lwip_accept_any(struct netif* inp, const struct ip4_addr* dest) {
  return g_core && g_core->AcceptAny(inp, dest->addr) ? 1 : 0;
}

struct tcp_pcb_listen* zv_lwip_listen_any(struct netif* inp) {
  return g_core ? g_core->ListenAny(inp) : nullptr;
}

int8_t zv_lwip_tcp_inpacket(struct tcp_pcb* pcb, const struct tcp_hdr* hdr, const uint8_t* opt2,
                            const struct pbuf* p) {
  if (pcb->state != TIME_WAIT || !g_core) return ERR_OK;
  return g_core->ReopenTimeWait(pcb, hdr, opt2, p) ? ERR_ABRT : ERR_OK;
}

struct udp_pcb* zv_lwip_udp_any(struct netif* inp, uint16_t, uint16_t dest_port) {
  return g_core ? g_core->UdpAny(inp, dest_port) : nullptr;
}

// RFC 6528: ISN = M + F(local address and port, remote address and port, secret key),
// M a clock ticking every 4 microseconds.
uint32_t zv_lwip_tcp_isn(const struct ip4_addr* local_ip, uint16_t local_port,
                         const struct ip4_addr* remote_ip, uint16_t remote_port) {
  uint8_t msg[12];
  std::memcpy(msg, &ip_2_ip4(local_ip)->addr, 4);
  std::memcpy(msg + 4, &ip_2_ip4(remote_ip)->addr, 4);
  std::memcpy(msg + 8, &local_port, 2);
  std::memcpy(msg + 10, &remote_port, 2);
  using namespace std::chrono;
  auto m =
      uint32_t(duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count() / 4);
  return m + uint32_t(SipHash24(IsnKey(), msg, sizeof msg));
}

}  // extern "C"
