/*
 * Moves one stream's bytes between its callers and the session. Incoming payloads go through
 * OnData into rbuf_, and Read takes them out, gives the bytes back to the session's receive budget
 * and reports progress to the peer. Write takes the stream's turn, then WriteTurn cuts the data
 * into chunks that fit the peer's window and passes them to SendData. State is changed under mu_
 * first and the matching event is signalled afterwards, so a woken waiter loops and looks at the
 * state again.
 */
#include "mux/stream.h"

#include "mux/session.h"
#include "mux/wait.h"

namespace zv::mux {

using detail::WaitFor;
using detail::Wake;

// The later initialisers read sess_, because the session parameter has been moved from; sess_ must
// therefore be declared before the members they set.
Stream::Stream(std::shared_ptr<Session> session, uint32_t id, uint32_t initial_peer_window)
    : sess_(std::move(session)),
      id_(id),
      half_window_(sess_->GetConfig().max_stream_buffer / 2),
      frame_size_(sess_->GetConfig().max_frame_size),
      rbuf_(sess_->chunk_pool_),
      peer_window_(initial_peer_window),
      read_ev_(sess_->GetExecutor()),
      write_ev_(sess_->GetExecutor()),
      turn_ev_(sess_->GetExecutor()) {}

Stream::~Stream() = default;

Addr Stream::LocalAddr() const { return sess_->LocalAddr(); }
Addr Stream::RemoteAddr() const { return sess_->RemoteAddr(); }

std::size_t Stream::Buffered() const {
  std::lock_guard lk(mu_);
  return rbuf_.size();
}

bool Stream::PeerClosed() const {
  std::lock_guard lk(mu_);
  return fin_received_;
}

// ---- reading ----

Task<Result<std::size_t>> Stream::Read(std::span<uint8_t> buf) {
  // Taken once per call, so a deadline changed later does not affect a Read already waiting.
  const TimePoint deadline = rd_.load();
  for (;;) {
    std::size_t n = 0;
    bool update = false, more = false;
    uint32_t consumed = 0;
    std::optional<Error> err;
    {
      std::lock_guard lk(mu_);
      // The order of these tests is the contract: closing discards what is buffered, while a FIN
      // or receive failure shows only after the buffer is drained.
      if (closed_ || session_closed_) {
        err = ClosedError();
      } else if (buf.empty()) {
        n = 0;
      } else if (!rbuf_.empty()) {
        std::size_t limit = buf.size();
        // A Read stops at a frame's end. With frames of 1000 and 500 bytes waiting, a 4096-byte
        // buf gets 1000, and the next Read gets 500.
        if (!frame_left_.empty()) limit = std::min<std::size_t>(limit, frame_left_.front());
        n = rbuf_.Pop(buf.first(limit));
        if (!frame_left_.empty()) {
          frame_left_.front() -= uint32_t(n);
          if (frame_left_.front() == 0) frame_left_.pop_front();
        }
        num_read_ += uint32_t(n);
        since_update_ += uint32_t(n);
        // With half_window_ at 32768 and reads of 1000, the first read reports consumed 1000; the
        // 33rd after it brings since_update_ to 33000 and reports 34000.
        if (!read_once_ || since_update_ >= half_window_) {
          update = true;
          read_once_ = true;
          consumed = num_read_;
          since_update_ = 0;
        }
        more = !rbuf_.empty();
      } else if (fin_received_) {
        err = EofError();
      } else if (recv_failed_) {
        err = sess_->ReceiveError().value_or(ClosedError());
      }
    }
    if (err) co_return Err(std::move(*err));
    if (buf.empty()) co_return std::size_t{0};
    if (n > 0) {
      // These bytes have left rbuf_, so a later Close does not count them as unread and the budget
      // gets them back once.
      sess_->ReturnBudget(n);
      if (update) sess_->SendUpdate(id_, consumed);
      if (more) read_ev_.Notify();  // another reader may be waiting for the rest
      co_return n;
    }
    auto w = co_await WaitFor(read_ev_, deadline);
    if (w == Wake::kTimedOut) {
      read_ev_.Notify();  // in case the wake-up we missed was meant for another reader
      co_return Err(TimeoutError());
    }
    // An abort means cancellation only when the state has nothing to report; otherwise the loop
    // goes round and returns the data, EOF or error.
    if (w == Wake::kAborted) {
      std::lock_guard lk(mu_);
      bool terminal = closed_ || session_closed_ || fin_received_ || recv_failed_ || !rbuf_.empty();
      if (!terminal) {
        read_ev_.Notify();  // pass on a wake-up we may have taken
        co_return Err(CancelledError());
      }
    }
  }
}

bool Stream::ReadReady() const {
  std::lock_guard lk(mu_);
  return closed_ || session_closed_ || !rbuf_.empty() || fin_received_ || recv_failed_;
}

// Takes no data, and succeeds on a closed or failed stream too: the Read that follows reports the
// error.
Task<Result<void>> Stream::WaitReadable() {
  const TimePoint deadline = rd_.load();
  for (;;) {
    if (ReadReady()) co_return Result<void>{};
    auto w = co_await WaitFor(read_ev_, deadline);
    if (w == Wake::kTimedOut) {
      read_ev_.Notify();  // in case the wake-up we missed was meant for another reader
      co_return Err(TimeoutError());
    }
    if (w == Wake::kAborted && !ReadReady()) {
      read_ev_.Notify();  // pass on a wake-up we may have taken
      co_return Err(CancelledError());
    }
    // A wake-up is only a hint: the data it announced stays for the Read, and
    // a wake-up that found nothing new (taken by a Read already) waits again.
  }
}

// False means nothing was stored, so these bytes are not in the unread count that Close hands to
// the session.
bool Stream::OnData(std::span<const uint8_t> payload) {
  {
    std::lock_guard lk(mu_);
    if (closed_ || session_closed_) return false;
    rbuf_.Append(payload);
    // An empty payload gets no entry: a zero at the front would limit Read to 0 bytes and leave it
    // waiting with data behind it.
    if (!payload.empty()) frame_left_.push_back(uint32_t(payload.size()));
  }
  read_ev_.Notify();
  return true;
}

void Stream::OnPeerFin() {
  {
    std::lock_guard lk(mu_);
    fin_received_ = true;
  }
  // Both ends for good: reads drain then see EOF; a writer waiting for window
  // learns no update will come.
  read_ev_.Close();
  write_ev_.Close();
}

void Stream::OnPeerUpdate(const WindowUpdate& u) {
  {
    std::lock_guard lk(mu_);
    // The peer sends a running total, not a difference, so it replaces the old value.
    peer_consumed_ = u.consumed;
    peer_window_ = u.window;
  }
  write_ev_.Notify();
}

void Stream::OnReceiveFailed() {
  {
    std::lock_guard lk(mu_);
    recv_failed_ = true;
  }
  read_ev_.Close();
}

void Stream::OnSendFailed() {
  {
    std::lock_guard lk(mu_);
    send_failed_ = true;
  }
  write_ev_.Close();
  turn_ev_.Close();
}

void Stream::OnSessionClosed() {
  {
    std::lock_guard lk(mu_);
    session_closed_ = true;
    rbuf_.Clear();
    frame_left_.clear();
  }
  read_ev_.Close();
  write_ev_.Close();
  turn_ev_.Close();
}

void Stream::Close() {
  std::size_t unread = 0;
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    // Set in the same locked step that empties rbuf_, so no later OnData can add bytes that the
    // unread count misses.
    closed_ = true;
    unread = rbuf_.size();
    rbuf_.Clear();
    frame_left_.clear();
  }
  read_ev_.Close();
  write_ev_.Close();
  turn_ev_.Close();
  sess_->OnStreamClosed(id_, unread);
}

// ---- writing ----

std::optional<Error> Stream::WriteBlocked() const {
  // Called with mu_ held.
  if (closed_ || session_closed_) return ClosedError();
  if (send_failed_) return sess_->SendError().value_or(ClosedError());
  return std::nullopt;
}

Task<Result<std::size_t>> Stream::Write(std::span<const uint8_t> data) {
  const TimePoint deadline = wd_.load();
  // One Write at a time, so each Write's bytes stay together on the stream.
  for (;;) {
    std::optional<Error> err;
    bool mine = false;
    {
      std::lock_guard lk(mu_);
      err = WriteBlocked();
      // Testing and taking the turn under one lock keeps two Writes from both getting it.
      if (!err && !writing_) writing_ = mine = true;
    }
    if (err) co_return Err(std::move(*err));
    if (data.empty() && mine) {
      {
        std::lock_guard lk(mu_);
        writing_ = false;
      }
      turn_ev_.Notify();
      co_return std::size_t{0};
    }
    if (mine) break;
    auto w = co_await WaitFor(turn_ev_, deadline);
    if (w == Wake::kTimedOut) {
      turn_ev_.Notify();
      co_return Err(TimeoutError());
    }
    if (w == Wake::kAborted) {
      std::lock_guard lk(mu_);
      if (!WriteBlocked()) {
        turn_ev_.Notify();  // pass on a wake-up we may have taken
        co_return Err(CancelledError());
      }
    }
  }
  // Success and failure both come back here, so the turn is released and the next waiting Write is
  // woken either way.
  auto r = co_await WriteTurn(data);
  {
    std::lock_guard lk(mu_);
    writing_ = false;
  }
  turn_ev_.Notify();
  co_return r;
}

// Runs with writing_ held. An error drops the count of chunks already queued, so the caller does
// not learn how much went out.
Task<Result<std::size_t>> Stream::WriteTurn(std::span<const uint8_t> data) {
  const TimePoint deadline = wd_.load();
  std::size_t sent = 0;
  while (sent < data.size()) {
    std::size_t chunk = 0;
    std::optional<Error> err;
    {
      std::lock_guard lk(mu_);
      err = WriteBlocked();
      if (!err) {
        // Modular counters, as on the wire: in flight = sent - consumed.
        int64_t inflight = int32_t(num_written_ - peer_consumed_);
        // With a window of 65536, 100000 written and 60000 consumed, 40000 are in flight and 25536
        // may go. The difference survives wrap-around: 10 written against 4294967290 consumed
        // gives 16. A shrunken window can make this negative, which sends nothing.
        int64_t window = int64_t(peer_window_) - inflight;
        if (window > 0) {
          chunk = std::min<std::size_t>({std::size_t(window), data.size() - sent, frame_size_});
          num_written_ += uint32_t(chunk);
        } else if (fin_received_) {
          // Window left over at the peer's FIN can still be used; once it is gone, no update will
          // open more.
          err = EofError();
        }
      }
    }
    if (err) co_return Err(std::move(*err));
    if (chunk > 0) {
      auto r = co_await sess_->SendData(id_, data.subspan(sent, chunk), deadline, closed_);
      if (!r) {
        std::lock_guard lk(mu_);
        num_written_ -= uint32_t(chunk);  // never sent: keep the accounting true
        co_return Err(r.error());
      }
      sent += chunk;
      continue;
    }
    auto w = co_await WaitFor(write_ev_, deadline);
    // No wake-up is passed on here, since the holder of the turn is the one waiter on write_ev_.
    if (w == Wake::kTimedOut) co_return Err(TimeoutError());
    if (w == Wake::kAborted) {
      std::lock_guard lk(mu_);
      if (!WriteBlocked() && !fin_received_) co_return Err(CancelledError());
    }
  }
  co_return sent;
}

}  // namespace zv::mux
