#pragma once
// The bench's own destination: a sink, a source and an echo server on
// loopback (protocol in wire.h), one thread per connection.
#include "wire.h"

namespace bench {

// Prints "listening HOST:PORT" on stdout once bound (port 0 picks one), then
// serves until killed. Returns only on a listen failure.
int RunTargetServer(const HostPort& listen_at, int timeout_s);

}  // namespace bench
