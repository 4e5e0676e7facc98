#pragma once
// One encrypted session to a remote server: the handshake, then an AESConn
// that counts the bytes it moves into the server's counters.
#include <atomic>

#include "aesconn/aesconn.h"
#include "ksocks/handshake.h"
#include "util/cancel.h"
#include "util/batch_reader.h"
#include "util/message_writer.h"
#include "util/wait_group.h"

namespace zv::ksocks {

inline constexpr std::chrono::seconds tcpKeepAlivePeriod{30};

class KelvraSession final : public Connection, public MessageWriter, public BatchReader {
 public:
  uint32_t MaxStream = 0;
  uint32_t CurrentStream = 0;
  int ConnTimeout = 0;
  WaitGroup ChildNotify;  // one count per stream handed out
  std::atomic<bool> IsError{false};
  std::atomic<uint32_t> CloseTime{0};
  std::atomic<uint64_t>* DataIn = nullptr;   // the server's counters, set by the pool
  std::atomic<uint64_t>* DataOut = nullptr;
  // The owner of DataIn and DataOut, kept alive while the session can count:
  // its multiplexer's loops may finish a read or write after the pool let go.
  std::shared_ptr<const void> CountersOwner;
  asio::ip::address DNS;  // IPv4-mapped IPv6 form
  std::shared_ptr<aesconn::AESConn> Conn;

  // Forward to Conn; successful byte counts are added to DataIn / DataOut.
  Task<Result<std::size_t>> Read(std::span<uint8_t> buf) override;
  Task<Result<std::size_t>> Write(std::span<const uint8_t> data) override;
  Task<Result<std::size_t>> ReadBatch(std::span<uint8_t> buf) override;
  Task<Result<std::size_t>> WriteMessages(std::span<const std::span<const uint8_t>> msgs) override;
  void Close() override { Conn->Close(); }
  Addr LocalAddr() const override { return Conn->LocalAddr(); }
  Addr RemoteAddr() const override { return Conn->RemoteAddr(); }
  void SetReadDeadline(TimePoint t) override { Conn->SetReadDeadline(t); }
  void SetWriteDeadline(TimePoint t) override { Conn->SetWriteDeadline(t); }
};

// Turns TCP keep-alive on with tcpKeepAlivePeriod; other connections are left alone.
void setKeepAlive(const ConnPtr& conn);

// Opens one session to addr (host:port). Errors: a SessionError (kind kSession)
// with code 5 for a failed connect or the server's refusal code; otherwise the
// failing step's error. The token never reaches a log line.
Task<Result<std::shared_ptr<KelvraSession>>> NewKelvraSession(const DialFunc& dialer, const CancelToken& context,
                                                              const std::string& addr, const std::string& token,
                                                              uint8_t force_update, EVP_PKEY* rsaKey);

}  // namespace zv::ksocks
