/*
 * Joins an lwIP TCP connection to coroutines on other threads through one shared state. Inbound
 * segments queue under rmu until Read copies them out; the owner thread then frees them and
 * reopens the window by the bytes consumed. Outbound, Stage queues a write under wmu and PumpWrite
 * feeds it to lwIP as room appears. Attach has to run before lwIP can call back, and Fail is where
 * both a lost connection and a finished close end: it stores the error, empties the queues and
 * wakes both sides.
 */
#include "ipstack/tcp_conn.h"

#include <algorithm>

#include "lwip/tcp.h"

namespace zv::ipstack::detail {

Error LwipError(err_t err) {
  switch (err) {
    case ERR_RST:
      return Error{"connection reset by peer", Errc::kOther};
    case ERR_ABRT:
      return Error{"connection aborted", Errc::kOther};
    case ERR_CLSD:
      return ClosedError();
    case ERR_MEM:
      return Error{"no buffer space available", Errc::kOther};
    default:
      return Error{std::string("network error ") + std::to_string(int(err)), Errc::kOther};
  }
}

// A deadline already passed returns false even if ev was notified. When the timer fires during the
// wait the result is still true; the caller loops, calls again and gets its false from this first
// check.
Task<bool> WaitUntil(Event& ev, TimePoint deadline, std::shared_ptr<void> keep) {
  if (Clock::now() >= deadline && deadline != kNoDeadline) co_return false;
  // The deadline wakes the wait through the event itself rather than racing a
  // timer against it with an awaitable operator: that race costs two spawned
  // tasks per waiting read, which thousands of idle flows all pay.
  std::optional<asio::steady_timer> timer;
  if (deadline != kNoDeadline) {
    auto ex = co_await asio::this_coro::executor;
    timer.emplace(ex, deadline);
    // Cancelling does not withdraw a handler that is already queued, so it may run after the
    // waiting coroutine has ended. It therefore holds keep, without which ev could be gone by
    // then.
    timer->async_wait([&ev, keep](std::error_code ec) {
      if (!ec) ev.Notify();
    });
  }
  co_await ev.Wait();
  if (timer) timer->cancel();
  co_return true;
}

// ---- state (owner thread unless noted) ----

TcpConnState::TcpConnState(std::shared_ptr<LwipCore> c, tcp_pcb* p)
    : core(std::move(c)),
      pcb(p),
      read_ev(asio::system_executor()),
      write_ev(asio::system_executor()) {
  // lwIP stores addresses in network byte order and address_v4 takes host order; the pcb's ports
  // are in host order already.
  local =
      Addr{"tcp", asio::ip::address_v4(lwip_ntohl(ip_2_ip4(&p->local_ip)->addr)), p->local_port};
  remote =
      Addr{"tcp", asio::ip::address_v4(lwip_ntohl(ip_2_ip4(&p->remote_ip)->addr)), p->remote_port};
}

TcpConnState::~TcpConnState() {
  // Only segments that never reached the owner thread's free list are left here;
  // they are ours alone, so freeing them needs no lwIP state.
  for (auto* p : rq) pbuf_free(p);
  for (auto* p : to_free) pbuf_free(p);
}

// lwIP gets a raw pointer to this state, so self makes the state own itself until Fail drops that
// reference. The poll interval counts lwIP's coarse timer ticks, normally half a second each.
void TcpConnState::Attach() {
  self = shared_from_this();
  tcp_arg(pcb, this);
  tcp_recv(pcb, &TcpConnState::OnRecv);
  tcp_sent(pcb, &TcpConnState::OnSent);
  tcp_err(pcb, &TcpConnState::OnErr);
  tcp_poll(pcb, &TcpConnState::OnPoll, 2);
}

err_t TcpConnState::OnRecv(void* arg, tcp_pcb*, struct pbuf* p, err_t) {
  auto* s = static_cast<TcpConnState*>(arg);
  {
    std::lock_guard lk(s->rmu);
    // A null pbuf means the peer sent its FIN. Segments queued earlier stay readable, as Read
    // looks at the queue before eof.
    if (p == nullptr)
      s->eof = true;
    else
      s->rq.push_back(p);
  }
  s->core->NotifySoon(s->read_ev, s->shared_from_this());
  return ERR_OK;
}

err_t TcpConnState::OnSent(void* arg, tcp_pcb*, uint16_t) {
  static_cast<TcpConnState*>(arg)->PumpWrite();
  return ERR_OK;
}

// The poll retries a pump that stopped for lack of memory while nothing was in flight, when no
// acknowledgement would come to trigger OnSent.
err_t TcpConnState::OnPoll(void* arg, tcp_pcb*) {
  static_cast<TcpConnState*>(arg)->PumpWrite();
  return ERR_OK;
}

void TcpConnState::OnErr(void* arg, err_t err) {
  auto* s = static_cast<TcpConnState*>(arg);
  s->pcb = nullptr;  // lwIP has freed it
  s->Fail(LwipError(err));
}

// The first error recorded on each side stays. Unread segments are dropped too, so a reader gets
// the error rather than the remaining data.
void TcpConnState::Fail(Error e) {
  std::vector<struct pbuf*> drop;
  {
    std::lock_guard lk(rmu);
    if (!error) error = e;
    drop.assign(rq.begin(), rq.end());
    rq.clear();
    rq_off = 0;
    drop.insert(drop.end(), to_free.begin(), to_free.end());
    to_free.clear();
  }
  {
    std::lock_guard lk(wmu);
    if (!werror) werror = e;
    wq.clear();
    wq_off = 0;
    wq_bytes = 0;
    wwaiting = false;
  }
  for (auto* p : drop) pbuf_free(p);
  read_ev.Notify();
  write_ev.Notify();
  auto keep = std::move(self);  // may be the last reference: released on return
}

void TcpConnState::PumpWrite() {
  if (!pcb) return;
  bool wrote = false, wake = false, finish = false;
  {
    std::lock_guard lk(wmu);
    // Cleared under the lock before draining: a write staged earlier is seen by this loop, and a
    // later one posts a new pump.
    pump_posted = false;
    while (wq_bytes > 0) {
      std::size_t room = tcp_sndbuf(pcb);
      if (room == 0 || tcp_sndqueuelen(pcb) >= TCP_SND_QUEUELEN - 4) break;
      auto& front = wq.front();
      // tcp_write takes a 16-bit length, so with ample room a 100000-byte front goes out as 65535
      // and then 34465 bytes. lwIP must copy, because the staged buffer is released once it is
      // used up. MORE marks a chunk that has staged bytes behind it.
      std::size_t chunk = std::min<std::size_t>({front.len - wq_off, room, 0xffff});
      uint8_t flags = TCP_WRITE_FLAG_COPY | (chunk < wq_bytes ? TCP_WRITE_FLAG_MORE : 0);
      err_t err = tcp_write(pcb, front.data() + wq_off, uint16_t(chunk), flags);
      if (err == ERR_MEM) break;  // room comes back with the next acknowledgement
      if (err != ERR_OK) {
        werror = LwipError(err);
        wq.clear();
        wq_off = 0;
        wq_bytes = 0;
        wake = true;
        break;
      }
      wrote = true;
      wq_off += chunk;
      wq_bytes -= chunk;
      if (wq_off == front.len) {
        wq.pop_front();
        wq_off = 0;
      }
    }
    if (wwaiting && wq_bytes < kWriteStage) {
      wwaiting = false;
      wake = true;
    }
    finish = close_pending && wq_bytes == 0;
  }
  if (wrote) tcp_output(pcb);
  if (wake) core->NotifySoon(write_ev, shared_from_this());
  // Runs after wmu is released, since FinishClose ends in Fail, which locks it again.
  if (finish) FinishClose();
}

// Segments are freed even when the pcb is gone. The window is returned in 16-bit steps: 150000
// bytes become 65535, 65535 and 18930.
void TcpConnState::ApplyRecved() {
  std::size_t n;
  std::vector<struct pbuf*> drop;
  {
    std::lock_guard lk(rmu);
    n = consumed;
    consumed = 0;
    drop.swap(to_free);
    recved_posted = false;
  }
  for (auto* p : drop) pbuf_free(p);
  if (!pcb) return;
  while (n > 0) {
    auto step = uint16_t(std::min<std::size_t>(n, 0xffff));
    tcp_recved(pcb, step);
    n -= step;
  }
}

void TcpConnState::DoClose() {
  // Must precede tcp_close, which takes a window not fully reopened for unread data and would
  // reset a connection whose data had been read.
  ApplyRecved();
  if (pcb && !close_pending) {
    bool staged;
    {
      std::lock_guard lk(wmu);
      staged = wq_bytes > 0;
    }
    // Written bytes still staged go out before the close, as a socket's would.
    if (staged) {
      close_pending = true;
      PumpWrite();
      return;
    }
  }
  if (!close_pending) FinishClose();
}

void TcpConnState::FinishClose() {
  close_pending = false;
  if (pcb) {
    // The pcb can outlive this call while lwIP finishes the FIN exchange, so it must lose its
    // pointer to a state that may be freed.
    tcp_arg(pcb, nullptr);
    tcp_recv(pcb, nullptr);
    tcp_sent(pcb, nullptr);
    tcp_err(pcb, nullptr);
    tcp_poll(pcb, nullptr, 0);
    // Unread data makes lwIP answer with a reset, as a socket closed unread would.
    if (tcp_close(pcb) != ERR_OK) tcp_abort(pcb);
    pcb = nullptr;
  }
  Fail(ClosedError());
}

// ---- connection (any executor) ----

Task<Result<std::size_t>> StackTcpConn::Read(std::span<uint8_t> buf) {
  auto& s = *s_;
  for (;;) {
    if (s.closed.load()) co_return Err(ClosedError());
    bool add = false, urgent = false;
    std::size_t n = 0;
    {
      std::lock_guard lk(s.rmu);
      while (n < buf.size() && !s.rq.empty()) {
        struct pbuf* head = s.rq.front();
        // With a 1000-byte buffer and two 600-byte segments, the passes copy 600 and 400, and
        // rq_off stays at 400 in the second segment.
        std::size_t got = pbuf_copy_partial(head, buf.data() + n,
                                            uint16_t(std::min<std::size_t>(buf.size() - n, 0xffff)),
                                            uint16_t(s.rq_off));
        n += got;
        s.rq_off += got;
        if (s.rq_off >= head->tot_len) {
          s.to_free.push_back(head);
          s.rq.pop_front();
          s.rq_off = 0;
        }
        if (got == 0) break;
      }
      if (n > 0) {
        s.consumed += n;
        // One request stays queued until ApplyRecved clears the flag; reaching kUrgentRecved asks
        // again for an immediate reopening.
        if (!s.recved_posted) add = s.recved_posted = true;
        urgent = s.consumed >= kUrgentRecved;
      } else if (s.eof) {
        co_return Err(EofError());
      } else if (s.error) {
        co_return Err(*s.error);
      }
    }
    if (n > 0) {
      // Reopen the window (and free the segments) on the owner thread.
      if (add || urgent) s.core->QueueRecved(s_, add, urgent);
      co_return n;
    }
    if (buf.empty()) co_return 0;
    if (!co_await WaitUntil(s.read_ev, rd_.load(), s_)) co_return Err(TimeoutError());
  }
}

bool StackTcpConn::ReadReady() const {
  auto& s = *s_;
  if (s.closed.load()) return true;
  std::lock_guard lk(s.rmu);
  return !s.rq.empty() || s.eof || s.error.has_value();
}

Task<Result<void>> StackTcpConn::WaitReadable() {
  auto& s = *s_;
  for (;;) {
    if (ReadReady()) co_return Result<void>{};
    if (!co_await WaitUntil(s.read_ev, rd_.load(), s_)) co_return Err(TimeoutError());
  }
}

// Neither is a coroutine of its own: Stage's frame is the only one per write.
Task<Result<std::size_t>> StackTcpConn::Write(std::span<const uint8_t> data) {
  return Stage(data, nullptr, nullptr);
}

Task<Result<std::size_t>> StackTcpConn::WritePooled(const std::shared_ptr<BufferPool>& pool,
                                                    BufferPool::Buffer& buf, std::size_t n) {
  const std::span<const uint8_t> data(buf->data(), n);
  if (n < kStageBufferMin || !pool) return Stage(data, nullptr, nullptr);
  return Stage(data, &buf, &pool);
}

Task<Result<std::size_t>> StackTcpConn::Stage(std::span<const uint8_t> data, BufferPool::Buffer* owned,
                                              const std::shared_ptr<BufferPool>* pool) {
  auto& s = *s_;
  // Loaded once, so a deadline changed during a write applies from the next one; Read loads its
  // own before each wait.
  const TimePoint deadline = wd_.load();
  for (;;) {
    if (s.closed.load()) co_return Err(ClosedError());
    if (data.empty()) co_return 0;
    {
      std::lock_guard lk(s.rmu);
      if (s.error) co_return Err(*s.error);
    }
    bool staged = false, post = false;
    {
      std::lock_guard lk(s.wmu);
      if (s.werror) co_return Err(*s.werror);
      // The level is tested before adding, so a write is staged whole even if it overshoots: at
      // 262143 bytes a further 65536 are still taken.
      if (s.wq_bytes < kWriteStage) {
        StagedWrite w;
        if (owned) {
          w.owned = std::move(*owned);
          w.pool = *pool;
        } else {
          w.copy.assign(data.begin(), data.end());
        }
        w.len = data.size();
        s.wq.push_back(std::move(w));
        s.wq_bytes += data.size();
        staged = true;
        if (!s.pump_posted) post = s.pump_posted = true;
      } else {
        // Set under the same lock as the level check, so the pump that drains the stage cannot
        // miss the waiter.
        s.wwaiting = true;
      }
    }
    if (staged) {
      // Refilled outside the lock: the pool may have to allocate.
      if (owned) *owned = (*pool)->Get();
      if (post && !s.core->Post([st = s_] { st->PumpWrite(); })) co_return Err(ClosedError());
      co_return data.size();
    }
    if (!co_await WaitUntil(s.write_ev, deadline, s_)) {
      std::lock_guard lk(s.wmu);
      s.wwaiting = false;
      co_return Err(TimeoutError());
    }
  }
}

// The exchange lets the destructor call this again without effect. Both waits are woken to see
// closed, and the posted task holds the state beyond this object's life.
void StackTcpConn::Close() {
  auto& s = *s_;
  if (s.closed.exchange(true)) return;
  s.write_ev.Notify();
  s.read_ev.Notify();
  s.core->Post([st = s_] { st->DoClose(); });
}

}  // namespace zv::ipstack::detail
