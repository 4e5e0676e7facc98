#pragma once
// One multiplexed stream: a zv::Connection carried by a mux::Session.
// See session.h for the whole API and its rules.
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>

#include "mux/chunk_buffer.h"
#include "mux/frame.h"
#include "mux/notifier.h"
#include "util/connection.h"
#include "util/small_queue.h"

namespace zv::mux {

class Session;

class Stream final : public Connection {
 public:
  // Streams are made by Session::OpenStream and Session::AcceptStream only.
  Stream(std::shared_ptr<Session> session, uint32_t id, uint32_t initial_peer_window);
  ~Stream() override;

  uint32_t Id() const { return id_; }
  const std::shared_ptr<Session>& GetSession() const { return sess_; }

  // Blocks until data, the peer's FIN (then kEof once the buffered data is
  // read), an error of the session, the read deadline (kTimeout) or Close.
  Task<Result<std::size_t>> Read(std::span<uint8_t> buf) override;
  bool ReadReady() const override;
  // Waits as Read does, without taking the data.
  Task<Result<void>> WaitReadable() override;
  // Sends all of data in PSH frames, waiting whenever the peer's window is
  // full. Returns once every frame is queued for the connection. Fails with
  // kTimeout at the write deadline, kEof when the peer closed its side while
  // the window is full, or the session's send error.
  Task<Result<std::size_t>> Write(std::span<const uint8_t> data) override;
  // Sends FIN once and releases the unread data. Idempotent, any thread.
  void Close() override;

  // The session connection's addresses.
  Addr LocalAddr() const override;
  Addr RemoteAddr() const override;
  void SetReadDeadline(TimePoint t) override { rd_.store(t); }
  void SetWriteDeadline(TimePoint t) override { wd_.store(t); }

  // Received bytes not yet read.
  std::size_t Buffered() const;
  bool IsClosed() const { return closed_.load(); }
  // The peer's FIN arrived (reads end once the buffered data is read).
  bool PeerClosed() const;

 private:
  friend class Session;

  // Called by the session's receive loop. OnData refuses data for a closed stream.
  bool OnData(std::span<const uint8_t> payload);
  void OnPeerFin();
  void OnPeerUpdate(const WindowUpdate& u);
  // Session-wide failures: receiving stopped, sending failed, session closed.
  void OnReceiveFailed();
  void OnSendFailed();
  void OnSessionClosed();

  Task<Result<std::size_t>> WriteTurn(std::span<const uint8_t> data);
  std::optional<Error> WriteBlocked() const;  // call with mu_ held

  const std::shared_ptr<Session> sess_;  // first member: outlives the buffer below
  const uint32_t id_;
  const uint32_t half_window_;
  const uint32_t frame_size_;

  mutable std::mutex mu_;
  std::atomic<bool> closed_{false};  // our Close; set with mu_ held
  bool session_closed_ = false;
  bool recv_failed_ = false;
  bool send_failed_ = false;
  // receiving
  ChunkBuffer rbuf_;
  // Unread bytes of each received data frame, oldest first: a Read never
  // crosses a frame boundary, so a stream carrying datagrams keeps them whole.
  SmallQueue<uint32_t> frame_left_;
  bool fin_received_ = false;
  bool read_once_ = false;
  uint32_t num_read_ = 0;  // wraps, like the counter on the wire
  uint32_t since_update_ = 0;
  // sending
  bool writing_ = false;  // a Write holds the turn
  uint32_t num_written_ = 0;
  uint32_t peer_consumed_ = 0;
  uint32_t peer_window_;

  detail::Notifier read_ev_;   // data, FIN or a failure
  detail::Notifier write_ev_;  // window update or a failure (waited on by the turn holder only)
  detail::Notifier turn_ev_;   // the write turn was released
  std::atomic<TimePoint> rd_{kNoDeadline}, wd_{kNoDeadline};
};

}  // namespace zv::mux
