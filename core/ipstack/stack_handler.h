#pragma once
// The receiver of the flows the stack terminates (the tunnel server).
#include "util/connection.h"

namespace zv::ipstack {

class StackHandler {
 public:
  virtual ~StackHandler() = default;
  // Each call runs on a task of its own and owns conn from then on (it must close it).
  // A TCP connection's handshake is complete; LocalAddr is the destination the
  // application addressed, RemoteAddr the application's own address.
  virtual Task<void> HandleTCP(ConnPtr conn) = 0;
  // A UDP flow: one datagram per Read (the first is the one that opened the
  // flow), one per Write back to the source. Close ends the flow.
  virtual Task<void> HandleUDP(ConnPtr conn) = 0;
};

}  // namespace zv::ipstack
