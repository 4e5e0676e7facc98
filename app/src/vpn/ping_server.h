#pragma once
// Latency of one server endpoint over raw TCP: the time from sending a small
// probe to the first answer (or the close), halved.

#include <qcoro/qcorotask.h>

#include <chrono>
#include <cstdint>

#include "model/server.h"

namespace zv::app {

class PingServer {
 public:
  // The delay written when the answer never came within the read time-out.
  static constexpr int64_t kTimedOutDelay = 2500;

  // tcpPing for a "tcp_socks" endpoint; 9999 for any other kind, whose delay
  // stays as it was. `meta` must outlive the probe.
  static QCoro::Task<int64_t> ping(model::ServerMeta& meta);
  // One probe; writes the result into meta.delay and returns it.
  static QCoro::Task<int64_t> tcpPing(model::ServerMeta& meta);

  // Elapsed whole milliseconds halved, halves away from zero (85 gives 43).
  static int64_t halfRounded(int64_t elapsedMs);

  // 5 s each; tests shorten them.
  static std::chrono::milliseconds connectTimeout;
  static std::chrono::milliseconds readTimeout;
};

}  // namespace zv::app
