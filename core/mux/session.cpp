#include "mux/session.h"

#include <cstring>

#include "log/log.h"
#include "mux/wait.h"
#include "util/runtime.h"

namespace zv::mux {

namespace {
// Large connection reads keep the receive loop cheap per byte; the buffer
// always has room for one whole frame after compaction.
constexpr std::size_t kRecvBufferSize = 256 * 1024;
static_assert(kRecvBufferSize >= 2 * kMaxFrameSize);
constexpr std::size_t kChunkSize = 32 * 1024;
constexpr std::size_t kIdleChunks = 64;
// One connection call of the send loop carries at most this much: enough to
// save the calls of many small frames, small enough that the peer starts on
// the first frames while later ones are still being prepared.
constexpr std::size_t kMaxBatchFrames = 64;
constexpr std::size_t kMaxBatchBytes = 128 * 1024;
// Frame buffers kept for reuse while no frame holds them: as many as a full
// send queue holds of largest frames (1 MiB / 64 KiB), since a bulk writer
// that outruns the connection keeps the queue full; with fewer, every frame
// beyond them was a fresh allocation again (on the download path ~30k page
// faults per GB with 4).
constexpr std::size_t kIdleFrameBuffers = 16;
}  // namespace

Session::Session(ConnPtr conn, Config cfg, Executor ex, bool client)
    : conn_(std::move(conn)),
      batch_writer_(dynamic_cast<MessageWriter*>(conn_.get())),
      batch_reader_(dynamic_cast<BatchReader*>(conn_.get())),
      cfg_(cfg),
      ex_(std::move(ex)),
      client_(client),
      next_id_(client ? 1 : 0),
      accept_ev_(ex_),
      send_ev_(ex_),
      space_ev_(ex_),
      budget_(int64_t(cfg.max_receive_buffer)),
      last_recv_(Clock::now().time_since_epoch().count()),
      budget_ev_(ex_),
      frame_pool_(kHeaderSize + cfg.max_frame_size, kIdleFrameBuffers),
      chunk_pool_(std::make_shared<BufferPool>(kChunkSize, kIdleChunks)) {}

Session::~Session() = default;

Result<std::shared_ptr<Session>> Session::Make(ConnPtr conn, Config cfg, Executor ex, bool client) {
  if (auto v = VerifyConfig(cfg); !v) return Err(v.error());
  if (!conn) return Err("no connection");
  if (cfg.accept_backlog == 0) cfg.accept_backlog = 1;
  std::shared_ptr<Session> s(new Session(std::move(conn), cfg, std::move(ex), client));
  s->Start();
  // The session's own tasks, its streams and the waits parked in its notifiers
  // all hold it, so it cannot die of its last reference on its own. Owners get
  // a handle of their own instead: when the last one goes, the session is
  // closed, which ends those tasks and waits and with them the session.
  struct Owner {
    explicit Owner(std::shared_ptr<Session> session) : s(std::move(session)) {}
    Owner(const Owner&) = delete;
    Owner& operator=(const Owner&) = delete;
    ~Owner() { s->Close(); }
    const std::shared_ptr<Session> s;
  };
  auto owner = std::make_shared<Owner>(s);
  return std::shared_ptr<Session>(owner, s.get());
}

Result<std::shared_ptr<Session>> Session::Client(ConnPtr conn, Config cfg, Executor ex) {
  return Make(std::move(conn), cfg, std::move(ex), true);
}

Result<std::shared_ptr<Session>> Session::Server(ConnPtr conn, Config cfg, Executor ex) {
  return Make(std::move(conn), cfg, std::move(ex), false);
}

void Session::Start() {
  auto self = shared_from_this();
  Spawn(ex_, [self] { return self->RecvLoop(); });
  Spawn(ex_, [self] { return self->SendLoop(); });
  if (cfg_.keep_alive) Spawn(ex_, [self] { return self->KeepAliveLoop(); });
}

// ---- streams ----

Result<std::shared_ptr<Stream>> Session::OpenStream() {
  if (closed_) return Err(ClosedError());
  std::shared_ptr<Stream> s;
  uint32_t sid;
  {
    std::lock_guard lk(mu_);
    if (closed_) return Err(ClosedError());
    if (send_err_) return Err(*send_err_);
    if (recv_err_) return Err(*recv_err_);
    if (go_away_) return Err(kIdSpaceExhausted);
    // Skip an id the peer already opened with our parity (it may do so).
    do {
      sid = next_id_ + 2;
      if (sid == sid % 2) {  // wrapped past the last id of our parity
        go_away_ = true;
        return Err(kIdSpaceExhausted);
      }
      next_id_ = sid;
    } while (streams_.contains(sid));
    s = std::make_shared<Stream>(shared_from_this(), sid, cfg_.initial_peer_window);
    streams_.emplace(sid, s);
    // Queued inside the lock, so SYNs leave in id order.
    SendControl(Cmd::kSyn, sid);
  }
  return s;
}

Task<Result<std::shared_ptr<Stream>>> Session::AcceptStream(const CancelToken& tok) {
  for (;;) {
    std::shared_ptr<Stream> s;
    bool more = false;
    std::optional<Error> err;
    {
      std::lock_guard lk(mu_);
      if (closed_) {
        err = ClosedError();
      } else if (!accept_q_.empty()) {
        s = std::move(accept_q_.front());
        accept_q_.pop_front();
        more = !accept_q_.empty();
      } else if (recv_err_) {
        err = recv_err_;
      }
    }
    if (s) {
      if (more) accept_ev_.Notify();  // another acceptor may be waiting
      co_return s;
    }
    if (err) co_return Err(std::move(*err));
    if (tok.Cancelled()) co_return Err(CancelledError());
    auto woke = co_await UntilCancelledOp<void(bool)>(tok, [this](auto h) { accept_ev_.AsyncWait(std::move(h)); });
    if (woke && std::get<0>(*woke)) continue;
    accept_ev_.Notify();  // the wake-up we may have taken belongs to another acceptor
    if (!woke) co_return Err(CancelledError());
    // The event was closed (loop to report why) or this task was cancelled.
    std::lock_guard lk(mu_);
    if (!closed_ && !recv_err_ && accept_q_.empty()) co_return Err(CancelledError());
  }
}

std::size_t Session::NumStreams() const {
  std::lock_guard lk(mu_);
  return streams_.size();
}

std::shared_ptr<Stream> Session::FindStream(uint32_t id) const {
  std::lock_guard lk(mu_);
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second;
}

void Session::OnStreamClosed(uint32_t sid, std::size_t unread) {
  {
    std::lock_guard lk(mu_);
    streams_.erase(sid);
  }
  if (unread) ReturnBudget(unread);
  SendFin(sid);
}

std::optional<Error> Session::ReceiveError() const {
  std::lock_guard lk(mu_);
  return recv_err_;
}

std::optional<Error> Session::SendError() const {
  std::lock_guard lk(mu_);
  return send_err_;
}

// ---- closing and failures ----

void Session::Close() {
  if (closed_.exchange(true)) return;
  std::unordered_map<uint32_t, std::shared_ptr<Stream>> streams;
  std::deque<std::shared_ptr<Stream>> unaccepted;  // they hold the session; let them go
  {
    std::lock_guard lk(mu_);
    streams.swap(streams_);
    unaccepted.swap(accept_q_);
  }
  accept_ev_.Close();
  failed_.Cancel();
  die_.Cancel();
  conn_->Close();
  for (auto& [id, s] : streams) s->OnSessionClosed();
  {
    std::lock_guard lk(sq_mu_);
    ctrl_q_.clear();
    data_q_.clear();
    data_q_bytes_ = 0;
  }
  send_ev_.Close();
  space_ev_.Close();
  budget_ev_.Close();
}

Task<void> Session::Wait() const { co_await die_.Token().Wait(); }

void Session::FailReceive(Error e) {
  std::vector<std::shared_ptr<Stream>> streams;
  {
    std::lock_guard lk(mu_);
    if (closed_ || recv_err_) return;
    recv_err_ = e;
    streams.reserve(streams_.size());
    for (auto& [id, s] : streams_) streams.push_back(s);
  }
  log::Debug("mux session {}: receiving stopped: {}", conn_->RemoteAddr().ToString(), e.msg);
  failed_.Cancel();  // before any stream sees the error
  accept_ev_.Close();  // queued streams can still be taken
  for (auto& s : streams) s->OnReceiveFailed();
}

void Session::FailSend(Error e) {
  std::vector<std::shared_ptr<Stream>> streams;
  {
    std::lock_guard lk(mu_);
    if (closed_ || send_err_) return;
    send_err_ = e;
    streams.reserve(streams_.size());
    for (auto& [id, s] : streams_) streams.push_back(s);
  }
  log::Debug("mux session {}: sending stopped: {}", conn_->RemoteAddr().ToString(), e.msg);
  failed_.Cancel();  // before any stream sees the error
  {
    std::lock_guard lk(sq_mu_);
    send_failed_ = true;
    send_err_q_ = e;
    ctrl_q_.clear();
    data_q_.clear();
    data_q_bytes_ = 0;
  }
  space_ev_.Close();
  for (auto& s : streams) s->OnSendFailed();
}

// ---- receiving ----

void Session::ReturnBudget(std::size_t n) {
  int64_t before = budget_.fetch_add(int64_t(n));
  if (before <= 0 && before + int64_t(n) > 0) budget_ev_.Notify();
}

Task<void> Session::RecvLoop() {
  std::vector<uint8_t> buf(kRecvBufferSize);
  std::size_t start = 0, end = 0;
  for (;;) {
    while (budget_.load() <= 0 && !closed_) {
      paused_ = true;
      if (!co_await budget_ev_.Wait()) break;
    }
    if (paused_.exchange(false)) last_recv_.store(Clock::now().time_since_epoch().count());
    if (closed_) co_return;
    if (start > 0 && buf.size() - end < kMaxFrameSize) {
      std::memmove(buf.data(), buf.data() + start, end - start);
      end -= start;
      start = 0;
    }
    // From an AESConn, every whole frame already received at once, not one
    // call per 4000 bytes. (Statements only: g++ 12 mishandles co_await in a
    // conditional expression.)
    const std::span<uint8_t> room(buf.data() + end, buf.size() - end);
    Result<std::size_t> n = std::size_t{0};
    if (batch_reader_) {
      n = co_await batch_reader_->ReadBatch(room);
    } else {
      n = co_await conn_->Read(room);
    }
    if (!n) {
      FailReceive(n.error());
      co_return;
    }
    end += *n;
    bool got_frame = false;
    for (;;) {
      auto f = DecodeFrame(std::span<const uint8_t>(buf.data() + start, end - start));
      if (!f) {
        FailReceive(f.error());
        co_return;
      }
      if (!*f) break;
      HandleFrame(**f);
      start += (*f)->size();
      got_frame = true;
    }
    if (got_frame) last_recv_.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
    if (start == end) start = end = 0;
  }
}

void Session::HandleFrame(const FrameView& f) {
  const uint32_t sid = f.header.stream_id;
  switch (f.header.cmd) {
    case Cmd::kNop:
      break;
    case Cmd::kSyn: {
      bool refused = false;
      {
        std::lock_guard lk(mu_);
        if (closed_ || streams_.contains(sid)) break;
        if (accept_q_.size() >= cfg_.accept_backlog) {
          refused = true;
        } else {
          auto s = std::make_shared<Stream>(shared_from_this(), sid, cfg_.initial_peer_window);
          streams_.emplace(sid, s);
          accept_q_.push_back(std::move(s));
        }
      }
      if (!refused) {
        accept_ev_.Notify();
      } else {
        log::Debug("mux session {}: accept backlog full, refusing stream {}",
                   conn_->RemoteAddr().ToString(), sid);
        SendFin(sid);
      }
      break;
    }
    case Cmd::kFin:
      if (auto s = FindStream(sid)) s->OnPeerFin();
      break;
    case Cmd::kPsh:
      if (f.payload.empty()) break;
      if (auto s = FindStream(sid)) {
        budget_.fetch_sub(int64_t(f.payload.size()));
        if (!s->OnData(f.payload)) ReturnBudget(f.payload.size());
      }
      break;
    case Cmd::kUpd: {
      auto u = ParseUpdate(f.payload);
      if (!u) {
        log::Debug("mux session {}: stream {}: {}", conn_->RemoteAddr().ToString(), sid,
                   u.error().msg);
        break;
      }
      if (auto s = FindStream(sid)) s->OnPeerUpdate(*u);
      break;
    }
  }
}

// ---- keep-alive ----

Task<void> Session::KeepAliveLoop() {
  const auto tok = die_.Token();
  auto next_nop = Clock::now() + cfg_.keep_alive_interval;
  while (!closed_) {
    const auto last = Clock::time_point(Clock::duration(last_recv_.load(std::memory_order_relaxed)));
    const auto deadline = last + cfg_.keep_alive_timeout;
    auto wake = std::min(next_nop, deadline);
    if (!co_await SleepFor(wake - Clock::now(), tok)) co_return;
    auto now = Clock::now();
    if (now >= next_nop) {
      SendControl(Cmd::kNop, 0);
      next_nop += cfg_.keep_alive_interval;
      if (next_nop <= now) next_nop = now + cfg_.keep_alive_interval;
    }
    const auto seen = Clock::time_point(Clock::duration(last_recv_.load(std::memory_order_relaxed)));
    if (now - seen >= cfg_.keep_alive_timeout) {
      // A session that stopped reading on purpose (budget used up) sees no
      // frames through no fault of the peer; its clock restarts when reading does.
      if (paused_.load() || budget_.load() <= 0) {
        last_recv_.store(now.time_since_epoch().count(), std::memory_order_relaxed);
        continue;
      }
      log::Debug(
          "mux session {}: nothing received for {} ms, closing", conn_->RemoteAddr().ToString(),
          std::chrono::duration_cast<std::chrono::milliseconds>(cfg_.keep_alive_timeout).count());
      Close();
      co_return;
    }
  }
}

// ---- sending ----

std::optional<Error> Session::SendBlocked() const {
  if (closed_) return ClosedError();
  if (send_failed_) return send_err_q_ ? *send_err_q_ : ClosedError();
  return std::nullopt;
}

bool Session::SendControl(Cmd cmd, uint32_t sid, std::span<const uint8_t> payload) {
  OutFrame f;
  EncodeHeader(std::span<uint8_t, kHeaderSize>(f.small.data(), kHeaderSize),
               Header{cfg_.version, cmd, uint16_t(payload.size()), sid});
  if (!payload.empty()) std::memcpy(f.small.data() + kHeaderSize, payload.data(), payload.size());
  f.len = kHeaderSize + payload.size();
  {
    std::lock_guard lk(sq_mu_);
    if (closed_ || send_failed_) return false;
    ctrl_q_.push_back(std::move(f));
  }
  send_ev_.Notify();
  return true;
}

void Session::SendUpdate(uint32_t sid, uint32_t consumed) {
  auto p = EncodeUpdate(WindowUpdate{consumed, cfg_.max_stream_buffer});
  SendControl(Cmd::kUpd, sid, p);
}

void Session::SendFin(uint32_t sid) {
  OutFrame f;
  EncodeHeader(std::span<uint8_t, kHeaderSize>(f.small.data(), kHeaderSize),
               Header{cfg_.version, Cmd::kFin, 0, sid});
  f.len = kHeaderSize;
  {
    std::lock_guard lk(sq_mu_);
    if (closed_ || send_failed_) return;
    data_q_.push_back(std::move(f));
  }
  send_ev_.Notify();
}

Task<Result<void>> Session::SendData(uint32_t sid, std::span<const uint8_t> payload,
                                     TimePoint deadline, const std::atomic<bool>& abort) {
  OutFrame f;
  // Small frames are sized to the frame: a largest-frame buffer per queued
  // small frame would let the queue's byte limit hold far more memory than
  // bytes. Frames of at least half the largest size come from the pool.
  uint8_t* out;
  if (payload.size() >= cfg_.max_frame_size / 2) {
    f.pooled = frame_pool_.Get();
    out = f.pooled->data();
  } else {
    f.big.reset(new uint8_t[kHeaderSize + payload.size()]);
    out = f.big.get();
  }
  EncodeHeader(std::span<uint8_t, kHeaderSize>(out, kHeaderSize),
               Header{cfg_.version, Cmd::kPsh, uint16_t(payload.size()), sid});
  std::memcpy(out + kHeaderSize, payload.data(), payload.size());
  f.len = kHeaderSize + payload.size();
  for (;;) {
    bool queued = false, room_left = false;
    std::optional<Error> err;
    {
      std::lock_guard lk(sq_mu_);
      if (auto e = SendBlocked()) {
        err = std::move(e);
      } else if (abort.load()) {
        err = ClosedError();
      } else if (data_q_bytes_ < cfg_.max_send_queue) {
        data_q_bytes_ += f.len;
        data_q_.push_back(std::move(f));
        queued = true;
        room_left = data_q_bytes_ < cfg_.max_send_queue;
      }
    }
    if (queued) {
      send_ev_.Notify();
      if (room_left) space_ev_.Notify();  // pass the turn to another waiting writer
      co_return Result<void>{};
    }
    if (err) {
      co_return Err(*err);
    }
    auto w = co_await detail::WaitFor(space_ev_, deadline);
    if (w == detail::Wake::kTimedOut) {
      space_ev_.Notify();  // in case the wake-up we missed was meant for another writer
      co_return Err(TimeoutError());
    }
    if (w == detail::Wake::kAborted) {
      std::lock_guard lk(sq_mu_);
      if (!SendBlocked()) {
        space_ev_.Notify();  // pass on a wake-up we may have taken
        co_return Err(CancelledError());
      }
    }
  }
}

Task<void> Session::SendLoop() {
  // Every frame waiting when the loop comes round goes out with one
  // connection call: one socket write (and one wake-up of the peer) for many
  // small frames, each frame still a message of its own.
  // A connection without WriteMessages gets one frame per call, so control
  // frames queued meanwhile still go before the data behind it.
  const std::size_t max_frames = batch_writer_ ? kMaxBatchFrames : 1;
  std::vector<OutFrame> batch;
  std::vector<std::span<const uint8_t>> msgs;
  for (;;) {
    batch.clear();
    bool took_data = false;
    {
      std::lock_guard lk(sq_mu_);
      std::size_t bytes = 0;
      while (!ctrl_q_.empty() && batch.size() < max_frames) {
        bytes += ctrl_q_.front().len;
        batch.push_back(std::move(ctrl_q_.front()));
        ctrl_q_.pop_front();
      }
      while (!data_q_.empty() && batch.size() < max_frames && bytes < kMaxBatchBytes) {
        OutFrame& f = data_q_.front();
        bytes += f.len;
        if (f.IsData()) {
          data_q_bytes_ -= f.len;
          took_data = true;
        }
        batch.push_back(std::move(f));
        data_q_.pop_front();
      }
      if (batch.empty() && (closed_ || send_failed_)) co_return;
    }
    if (batch.empty()) {
      if (!co_await send_ev_.Wait() && closed_) co_return;
      continue;
    }
    if (took_data) space_ev_.Notify();
    Result<std::size_t> r = std::size_t{0};
    if (batch.size() == 1) {
      r = co_await conn_->Write(batch.front().Bytes());
    } else {
      msgs.clear();
      for (auto& f : batch) msgs.push_back(f.Bytes());
      r = co_await batch_writer_->WriteMessages(msgs);
    }
    if (!r) {
      FailSend(r.error());
      co_return;
    }
    for (auto& f : batch)
      if (f.pooled) frame_pool_.Put(std::move(f.pooled));
  }
}

}  // namespace zv::mux
