#pragma once
// The stream multiplexer: many byte streams over one Connection (in the tunnel,
// the session's AESConn), as version-2 frames of frame.h.
//
// Using it
//   auto s = mux::Session::Client(conn, mux::Config{}, executor);   // or ::Server
//   if (!s) ...;                        // only a bad Config fails here
//   auto st = (*s)->OpenStream();       // non-blocking: queues SYN, ids 3, 5, 7, ... (client)
//   co_await (*st)->Write(bytes);       // PSH frames, waits for the peer's window
//   co_await (*st)->Read(buf);          // kEof after the peer's FIN and the buffered data
//   (*st)->Close();                     // FIN once, idempotent
//   auto in = co_await (*s)->AcceptStream(tok);  // streams the peer opened (server side)
//   (*s)->Close();                      // closes the connection, fails every stream
//   co_await (*s)->Wait();              // until the session is closed (by anyone)
//
// Lifetime: the session starts its own tasks (receiving, sending, keep-alive)
// on the executor it is given; they, and every Stream, hold the session, so it
// lives until it is closed: by Close(), by the keep-alive check when nothing
// arrived for keep_alive_timeout, or when the last copy of the pointer Client
// or Server returned is gone (streams do not count: a stream whose session's
// owners all let go fails with kClosed).
//
// Failures (the session does not close itself on them; its owner or the
// keep-alive check does):
//   - the connection's Read fails, or a frame has version != 2 or an unknown
//     command: receiving stops; every stream Read then fails with that error
//     (after the data already buffered), AcceptStream fails with it, and
//     OpenStream refuses to open more streams;
//   - the connection's Write fails: every stream Write fails with that error,
//     OpenStream refuses;
//   - Close(): every Read and Write fails with kClosed.
// Each of the three also cancels FailedToken() at once.
// Streams the peer opens while Config::accept_backlog of them wait unaccepted
// are refused with FIN (the peer's data for them is dropped).
//
// Wire rules kept: every frame is handed to the connection whole, as one
// message (header and payload together, never two frames in one message): one
// Write call, or one message of a WriteMessages call when several frames wait
// together and the connection is a MessageWriter (AESConn frames each message
// apart, as its own Write); control frames
// (SYN, UPD, NOP) go before queued data; FIN follows the stream's data. A
// stream's writer may have window - (sent - consumed) bytes in flight; the
// window is Config::initial_peer_window until the peer's first UPD. The reader
// side sends UPD {consumed, Config::max_stream_buffer} on a stream's first read
// and whenever half of max_stream_buffer has been read since the last one.
// While Config::max_receive_buffer bytes wait unread in the streams, the session
// stops reading the connection.
//
// Thread safety: every method of Session and Stream may be called from any
// task or thread at the same time. Concurrent Writes on one stream are served
// one after the other (each Write's bytes stay together); concurrent Reads
// share the data.
#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "mux/config.h"
#include "mux/frame.h"
#include "mux/notifier.h"
#include "mux/stream.h"
#include "util/buffer_pool.h"
#include "util/cancel.h"
#include "util/connection.h"
#include "util/batch_reader.h"
#include "util/message_writer.h"

namespace zv::mux {

// Error text of OpenStream once the stream id space is used up.
inline constexpr const char* kIdSpaceExhausted = "stream id space exhausted, open a new session";

class Session : public std::enable_shared_from_this<Session> {
 public:
  // A client session opens odd stream ids 3, 5, 7, ...; a server session
  // opens even ids 2, 4, ... Both accept streams opened by the peer. Fails only
  // for an invalid Config. The session takes ownership of conn.
  static Result<std::shared_ptr<Session>> Client(ConnPtr conn, Config cfg, Executor ex);
  static Result<std::shared_ptr<Session>> Server(ConnPtr conn, Config cfg, Executor ex);

  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Opens a stream: queues its SYN and returns at once (no answer is awaited).
  // Fails when the session is closed, has failed, or the id space is used up
  // (kIdSpaceExhausted; that session then opens nothing more).
  Result<std::shared_ptr<Stream>> OpenStream();

  // Waits for a stream the peer opened. Fails with kClosed once the session is
  // closed, with the receive error once receiving stopped, with kCancelled on tok.
  Task<Result<std::shared_ptr<Stream>>> AcceptStream(const CancelToken& tok = {});

  // Closes the connection and fails every stream. Idempotent, any thread.
  void Close();
  bool IsClosed() const { return closed_.load(); }
  // Completes when the session is closed.
  Task<void> Wait() const;
  // Cancelled when the session is closed.
  CancelToken ClosedToken() const { return die_.Token(); }
  // Cancelled as soon as the session can no longer carry a stream: closed, or
  // receiving or sending stopped. Owners that keep streams queued for later
  // use learn here, at once, that those streams are dead.
  CancelToken FailedToken() const { return failed_.Token(); }

  // Streams open on this session (opened or accepted, and not closed yet).
  std::size_t NumStreams() const;
  bool IsClient() const { return client_; }
  const Config& GetConfig() const { return cfg_; }
  const Executor& GetExecutor() const { return ex_; }
  Addr LocalAddr() const { return conn_->LocalAddr(); }
  Addr RemoteAddr() const { return conn_->RemoteAddr(); }

  // The error that stopped receiving, if any.
  std::optional<Error> ReceiveError() const;
  // The error that stopped sending, if any.
  std::optional<Error> SendError() const;
  // True while the session does not read the connection because the receive
  // budget is used up by unread data.
  bool ReceivePaused() const { return paused_.load(); }
  // Bytes of the receive budget left (negative when a read overshot it).
  int64_t ReceiveBudget() const { return budget_.load(); }

 private:
  friend class Stream;
  friend struct SessionTestAccess;

  // A frame waiting for the connection. Small frames live inline.
  struct OutFrame {
    std::array<uint8_t, kHeaderSize + kUpdPayloadSize> small{};
    // A data frame's bytes, allocated to its size and never zero-filled first:
    // a frame is written whole before it is queued. Large frames take a
    // buffer of the session's frame pool instead (see frame_pool_).
    std::unique_ptr<uint8_t[]> big;
    BufferPool::Buffer pooled;
    std::size_t len = 0;
    bool IsData() const { return big || pooled; }
    std::span<const uint8_t> Bytes() const {
      if (pooled) return std::span<const uint8_t>(pooled->data(), len);
      return big ? std::span<const uint8_t>(big.get(), len)
                 : std::span<const uint8_t>(small.data(), len);
    }
  };

  Session(ConnPtr conn, Config cfg, Executor ex, bool client);
  static Result<std::shared_ptr<Session>> Make(ConnPtr conn, Config cfg, Executor ex, bool client);
  void Start();

  Task<void> RecvLoop();
  Task<void> SendLoop();
  Task<void> KeepAliveLoop();
  void HandleFrame(const FrameView& f);
  std::shared_ptr<Stream> FindStream(uint32_t id) const;
  void FailReceive(Error e);
  void FailSend(Error e);

  // Send path. Control frames never wait.
  bool SendControl(Cmd cmd, uint32_t sid, std::span<const uint8_t> payload = {});
  // Queues one PSH frame, waiting while the data queue is full. Nothing is
  // queued once `abort` (the stream's closed flag) is set.
  Task<Result<void>> SendData(uint32_t sid, std::span<const uint8_t> payload, TimePoint deadline,
                              const std::atomic<bool>& abort);
  // Queues FIN behind the stream's data (never waits).
  void SendFin(uint32_t sid);
  void SendUpdate(uint32_t sid, uint32_t consumed);
  std::optional<Error> SendBlocked() const;  // with sq_mu_ held

  // Receive budget.
  void ReturnBudget(std::size_t n);
  // A stream closed itself: forget it, return its unread bytes, send FIN.
  void OnStreamClosed(uint32_t sid, std::size_t unread);

  const ConnPtr conn_;
  MessageWriter* const batch_writer_;  // conn_ itself, when it takes several frames per call
  BatchReader* const batch_reader_;    // conn_ itself, when it gives several frames per call
  const Config cfg_;
  const Executor ex_;
  const bool client_;

  std::atomic<bool> closed_{false};
  CancelSource die_;  // cancelled by Close

  mutable std::mutex mu_;  // streams_, next_id_, go_away_, recv_err_, send_err_, accept_q_
  std::unordered_map<uint32_t, std::shared_ptr<Stream>> streams_;
  uint32_t next_id_;
  bool go_away_ = false;
  std::optional<Error> recv_err_;
  std::optional<Error> send_err_;
  // Streams the peer opened, not yet accepted. A plain queue under mu_ (not a
  // channel), so a wait abandoned by cancellation can never swallow a stream.
  std::deque<std::shared_ptr<Stream>> accept_q_;
  detail::Notifier accept_ev_;  // a stream was queued; closed when accepting can no longer succeed

  // Buffers of whole largest frames for the data frames of bulk writes, given
  // back once the frame is on the connection. A fresh allocation per frame of
  // that size lands near the top of the heap, which the allocator hands back
  // to the system at every free, so each frame paid for page faults on new
  // memory. Declared before the queues, which may still hold its buffers.
  BufferPool frame_pool_;

  // Send queue, served by SendLoop: the frames waiting, in one connection call.
  mutable std::mutex sq_mu_;
  std::deque<OutFrame> ctrl_q_;
  std::deque<OutFrame> data_q_;  // PSH and FIN, in stream order
  std::size_t data_q_bytes_ = 0;
  bool send_failed_ = false;         // with sq_mu_
  std::optional<Error> send_err_q_;  // send_err_, readable with sq_mu_ alone
  detail::Notifier send_ev_;         // something was queued
  detail::Notifier space_ev_;        // the data queue has room again

  // Receiving.
  std::atomic<int64_t> budget_;
  std::atomic<bool> paused_{false};
  // When the last frame arrived (steady clock ticks), or when reading resumed
  // after a pause for the budget: the keep-alive check closes the session
  // keep_alive_timeout after it, not up to a whole period later.
  std::atomic<Clock::rep> last_recv_;
  CancelSource failed_;  // see FailedToken
  detail::Notifier budget_ev_;
  std::shared_ptr<BufferPool> chunk_pool_;
};

}  // namespace zv::mux
