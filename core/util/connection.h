#pragma once
// One flow's connection, whatever carries it: a TCP socket, a UDP flow, a
// connection of the user-space stack, a multiplexer stream or an encrypted stream.
// A stream connection is a byte stream; a datagram connection gives one
// datagram per Read and sends one per Write.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "util/asio_util.h"
#include "util/buffer_pool.h"
#include "util/error.h"

namespace zv {

struct Addr {
  std::string network;  // "tcp", "udp", or empty when unknown
  asio::ip::address ip;
  uint16_t port = 0;

  // host:port, IPv6 hosts in brackets.
  std::string ToString() const;
  bool operator==(const Addr&) const = default;

  static Addr Tcp(const asio::ip::tcp::endpoint& ep) { return {"tcp", ep.address(), ep.port()}; }
  static Addr Udp(const asio::ip::udp::endpoint& ep) { return {"udp", ep.address(), ep.port()}; }
  // Parses "a.b.c.d:port" or "[v6]:port"; host names are not resolved.
  static Result<Addr> Parse(std::string_view network, std::string_view hostport);
};

// Splits host:port (IPv6 in brackets) into its two parts.
Result<std::pair<std::string, uint16_t>> SplitHostPort(std::string_view hostport);

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;
inline constexpr TimePoint kNoDeadline{};

class Connection {
 public:
  virtual ~Connection() = default;

  // Reads at least one byte (a stream) or one datagram. A clean end of a stream
  // is an error of kind kEof. Fails with kTimeout once the read deadline passed.
  virtual Task<Result<std::size_t>> Read(std::span<uint8_t> buf) = 0;
  // Whether a Read would complete at once (data, an end or an error waits). A
  // connection that cannot tell says true.
  virtual bool ReadReady() const { return true; }
  // Completes once a Read would complete at once, failing like Read at the
  // read deadline (kTimeout) or after Close; a connection that cannot tell
  // completes at once. A relay waits here holding no buffer, so an idle flow
  // costs no buffer memory.
  virtual Task<Result<void>> WaitReadable() { co_return Result<void>{}; }
  // Writes all of data (a stream) or sends it as one datagram.
  virtual Task<Result<std::size_t>> Write(std::span<const uint8_t> data) = 0;
  // Writes the first n bytes of *buf, as Write does. A connection that keeps
  // written bytes staged may take the buffer itself rather than copy it; it
  // gives it back to pool once the bytes are out and leaves a buffer from
  // pool in its place. A relay in bulk saves a copy per write this way; with
  // no pool the bytes are copied as Write does. Not a coroutine itself, so
  // the usual case costs no frame of its own on a relay's every write.
  virtual Task<Result<std::size_t>> WritePooled(const std::shared_ptr<BufferPool>& pool, BufferPool::Buffer& buf,
                                                std::size_t n) {
    (void)pool;
    return Write(std::span<const uint8_t>(buf->data(), n));
  }
  // Safe from any thread and idempotent; pending reads and writes fail.
  virtual void Close() = 0;

  virtual Addr LocalAddr() const = 0;
  virtual Addr RemoteAddr() const = 0;

  // A deadline applies to the reads (writes) started after it was set;
  // kNoDeadline clears it.
  virtual void SetReadDeadline(TimePoint t) = 0;
  virtual void SetWriteDeadline(TimePoint t) = 0;
  void SetDeadline(TimePoint t) {
    SetReadDeadline(t);
    SetWriteDeadline(t);
  }
};

using ConnPtr = std::shared_ptr<Connection>;

class CancelToken;
// How a subsystem makes outgoing connections without knowing which dialer the
// server uses (the gateway dialer keeps them off the virtual adapter).
// network: "tcp", "tcp4", "udp", ...; address: host:port.
using DialFunc = std::function<Task<Result<ConnPtr>>(std::string network, std::string address, const CancelToken& tok)>;

// Reads until buf is full; any error (including EOF) fails the whole read.
Task<Result<void>> ReadFull(Connection& c, std::span<uint8_t> buf);

}  // namespace zv
