/*
 * Moves datagrams between lwIP's UDP pcbs and coroutine readers and writers. Incoming pbufs are
 * copied into a queue, from which Read takes one datagram at a time; outgoing data is copied and
 * posted to the owner thread, where Send gives it to lwIP. Closing is posted there too, so the pcb
 * is used on that thread alone, while the mutex guards the queue, its byte count and the error.
 */
#include "ipstack/udp_conn.h"

#include <cstring>

#include "ipstack/tcp_conn.h"
#include "lwip/udp.h"

namespace zv::ipstack::detail {
namespace {
// 65507 bytes: the 16-bit IPv4 total length less a 20-byte IP header and an 8-byte UDP header.
constexpr std::size_t kMaxDatagram = 65535 - 20 - 8;

ip_addr_t ToLwip(const Addr& a) {
  ip_addr_t out;
  // lwIP keeps addresses in network order, while to_uint() gives host order.
  ip_addr_set_ip4_u32_val(out, lwip_htonl(a.ip.to_v4().to_uint()));
  return out;
}
}  // namespace

UdpConnState::UdpConnState(std::shared_ptr<LwipCore> c, udp_pcb* p, Addr l, Addr r)
    : core(std::move(c)),
      local(std::move(l)),
      remote(std::move(r)),
      pcb(p),
      ev(asio::system_executor()) {}

void UdpConnState::Attach() {
  // lwIP holds only a raw pointer to this object, so the object keeps itself alive until Fail
  // releases the reference.
  self = shared_from_this();
  udp_recv(pcb, &UdpConnState::OnRecv, this);
}

void UdpConnState::OnRecv(void* arg, udp_pcb*, struct pbuf* p, const ip_addr_t*, uint16_t) {
  static_cast<UdpConnState*>(arg)->Deliver(p);
}

void UdpConnState::Deliver(struct pbuf* p) {
  bool queued = false;
  {
    std::lock_guard lk(mu);
    if (!error && qbytes + p->tot_len <= kMaxQueuedBytes) {
      std::vector<uint8_t> d(p->tot_len);
      pbuf_copy_partial(p, d.data(), p->tot_len, 0);
      qbytes += d.size();
      q.push_back(std::move(d));
      queued = true;
    }
  }
  // The receive callback owns the pbuf, so it is freed for dropped datagrams too.
  pbuf_free(p);
  if (queued) core->NotifySoon(ev, shared_from_this());
}

void UdpConnState::Send(std::vector<uint8_t> data) {
  // Gives back what Write reserved before any early return, or dropped datagrams would use up the
  // limit.
  pending.fetch_sub(data.size());
  if (!pcb) return;
  struct pbuf* p = pbuf_alloc(PBUF_TRANSPORT, uint16_t(data.size()), PBUF_RAM);
  if (!p) return;
  pbuf_take(p, data.data(), uint16_t(data.size()));
  ip_addr_t dst = ToLwip(remote), src = ToLwip(local);
  // Replies leave from the address the application sent to, which is not the netif's.
  udp_sendto_if_src(pcb, p, &dst, remote.port, core->Netif(), &src);
  pbuf_free(p);
}

void UdpConnState::DoClose() {
  if (pcb) {
    udp_remove(pcb);
    pcb = nullptr;
    core->ForgetUdp(this);
  }
  Fail(ClosedError());
}

void UdpConnState::Fail(Error e) {
  {
    std::lock_guard lk(mu);
    if (!error) error = std::move(e);
    q.clear();
    qbytes = 0;
  }
  ev.Notify();
  // This may be the last reference; moving it to a local delays destruction until the function
  // ends.
  auto keep = std::move(self);
}

Task<Result<std::size_t>> StackUdpConn::Read(std::span<uint8_t> buf) {
  auto& s = *s_;
  for (;;) {
    if (s.closed.load()) co_return Err(ClosedError());
    {
      std::lock_guard lk(s.mu);
      if (!s.q.empty()) {
        auto d = std::move(s.q.front());
        s.q.pop_front();
        s.qbytes -= d.size();
        // The datagram is already off the queue, so reading 100 bytes into a 60-byte buffer loses
        // the last 40.
        std::size_t n = std::min(d.size(), buf.size());
        std::memcpy(buf.data(), d.data(), n);
        co_return n;
      }
      if (s.error) co_return Err(*s.error);
    }
    if (!co_await WaitUntil(s.ev, rd_.load(), s_)) co_return Err(TimeoutError());
  }
}

Task<Result<std::size_t>> StackUdpConn::Write(std::span<const uint8_t> data) {
  auto& s = *s_;
  if (s.closed.load()) co_return Err(ClosedError());
  {
    std::lock_guard lk(s.mu);
    if (s.error) co_return Err(*s.error);
  }
  if (data.size() > kMaxDatagram) co_return Err("message too long");
  // The owner thread sends; if it falls far behind, datagrams are dropped as a full socket buffer
  // would.
  if (s.pending.load() + data.size() > UdpConnState::kMaxPendingBytes) co_return data.size();
  // Counted before posting: Send may run at once, and subtracting first would wrap the unsigned
  // counter.
  s.pending.fetch_add(data.size());
  std::vector<uint8_t> copy(data.begin(), data.end());
  if (!s.core->Post([st = s_, d = std::move(copy)]() mutable { st->Send(std::move(d)); }))
    co_return Err(ClosedError());
  co_return data.size();
}

void StackUdpConn::Close() {
  auto& s = *s_;
  if (s.closed.exchange(true)) return;
  s.ev.Notify();
  s.core->Post([st = s_] { st->DoClose(); });
}

}  // namespace zv::ipstack::detail
