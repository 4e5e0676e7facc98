/*
 * Checks a session's settings one rule at a time and returns the text of the first one broken, so
 * the order decides which error a configuration with several faults reports.
 */
#include "mux/config.h"

#include "mux/frame.h"

namespace zv::mux {

Result<void> VerifyConfig(const Config& c) {
  if (c.version != kVersion) return Err("unsupported protocol version");
  // The timers matter only with keep-alive on; with it off, even zero durations pass.
  if (c.keep_alive) {
    if (c.keep_alive_interval <= std::chrono::steady_clock::duration::zero())
      return Err("keep-alive interval must be positive");
    if (c.keep_alive_timeout < c.keep_alive_interval)
      return Err("keep-alive timeout must be larger than keep-alive interval");
  }
  if (c.max_frame_size == 0) return Err("max frame size must be positive");
  if (c.max_frame_size > kMaxPayload) return Err("max frame size must not be larger than 65535");
  if (c.max_receive_buffer == 0) return Err("max receive buffer must be positive");
  if (c.max_stream_buffer == 0) return Err("max stream buffer must be positive");
  // Both limits are nonzero by now. One stream's window may equal the whole session budget but not
  // exceed it.
  if (c.max_stream_buffer > c.max_receive_buffer)
    return Err("max stream buffer must not be larger than max receive buffer");
  if (c.max_stream_buffer > (1u << 31))
    return Err("max stream buffer cannot be larger than 2147483648");
  if (c.initial_peer_window == 0) return Err("initial peer window must be positive");
  if (c.max_send_queue == 0) return Err("max send queue must be positive");
  return {};
}

}  // namespace zv::mux
