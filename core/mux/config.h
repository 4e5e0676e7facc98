#pragma once
// Settings of one multiplexer session. The defaults are the ones every tunnel
// session uses; tests shorten the timers.
#include <chrono>
#include <cstddef>
#include <cstdint>

#include "util/error.h"

namespace zv::mux {

struct Config {
  // Protocol version written into every frame; only 2 is spoken.
  uint8_t version = 2;

  // Keep-alive: a NOP goes out every interval; every timeout the session checks
  // that some frame arrived in that period and closes itself otherwise (unless
  // it is not reading because the receive budget is used up).
  bool keep_alive = true;
  std::chrono::steady_clock::duration keep_alive_interval = std::chrono::seconds(8);
  std::chrono::steady_clock::duration keep_alive_timeout = std::chrono::seconds(30);

  // Largest PSH payload sent.
  uint32_t max_frame_size = 65535;
  // Session receive budget: while this many received bytes wait unread in the
  // streams, the session stops reading from the connection.
  uint32_t max_receive_buffer = 4 * 1024 * 1024;
  // The window advertised in our UPD frames; an UPD goes out on a stream's first
  // read and whenever half of it has been read since the last one.
  uint32_t max_stream_buffer = 2 * 1024 * 1024;
  // What a stream may have in flight before the peer's first UPD.
  uint32_t initial_peer_window = 256 * 1024;

  // Implementation limits (not on the wire):
  // data-frame bytes queued for the connection before writers wait;
  std::size_t max_send_queue = 1024 * 1024;
  // streams opened by the peer and not yet accepted; a SYN beyond this is refused with FIN.
  std::size_t accept_backlog = 1024;
};

// Checks a configuration before a session starts.
Result<void> VerifyConfig(const Config& c);

}  // namespace zv::mux
