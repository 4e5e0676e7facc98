#pragma once
// The measurements, each through a SOCKS5 proxy or straight to the target.
#include <optional>
#include <vector>

#include "wire.h"

namespace bench {

struct Path {
  std::optional<HostPort> proxy;  // none: straight to the target
  HostPort target;
  int timeout_s = 60;
};

// One connection moving size bytes one way; MB/s (10^6 bytes per second),
// or nothing when the transfer failed.
std::optional<double> Bulk(const Path& p, char direction, uint64_t size);

// count sequential round trips, each: TCP connect (to the proxy), SOCKS5
// CONNECT, one byte to the echo server and back, close. Microseconds per
// round trip, in the order measured; empty when one failed.
std::vector<double> ConnectEcho(const Path& p, int count);

// conns connections at once, each downloading size bytes; aggregate MB/s
// from the first connect to the last byte.
std::optional<double> Concurrent(const Path& p, int conns, uint64_t size);

double Median(std::vector<double> v);

}  // namespace bench
