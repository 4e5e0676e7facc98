#include "util/socket_owner.h"

namespace zv {

// The local service that starts the core on Windows owns the machine's only
// other privileged listener; its callers are checked there, not here.
Result<SocketOwner> TcpSocketOwner(const std::string&, int, const std::string&, int) {
  return Err("socket owners are not looked up on this platform");
}
Result<SocketOwner> PeerOwner(int) { return Err("socket owners are not looked up on this platform"); }
Result<SocketOwner> ListenerOwner(const std::string&, int) {
  return Err("socket owners are not looked up on this platform");
}
bool SocketOwnersKnown() { return false; }

bool ProcessHoldsSocket(int, uint64_t) { return false; }

}  // namespace zv
