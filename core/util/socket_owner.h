#pragma once
// Who holds the other end of a loopback TCP connection, from the kernel's
// socket table. Only a socket that a live process still holds names an owner:
// once the other end has closed, its entry has no owner (Linux reports it as
// uid 0, which would read as root), so such an entry is an error here, never
// an owner. Both ends must therefore be looked up while the connection is open.
#include <sys/types.h>

#include <cstdint>
#include <string>

#include "util/error.h"

namespace zv {

struct SocketOwner {
  uint32_t uid = 0;
  uint64_t inode = 0;  // never 0: an entry without one is refused
};

// The owner of the TCP socket bound to local_ip:local_port and connected to
// remote_ip:remote_port (IPv4, dotted text).
Result<SocketOwner> TcpSocketOwner(const std::string& local_ip, int local_port, const std::string& remote_ip,
                                   int remote_port);

// The owner of the socket at the other end of the connected socket fd.
Result<SocketOwner> PeerOwner(int fd);

// The owner of the socket listening on ip:port, if one listens there.
Result<SocketOwner> ListenerOwner(const std::string& ip, int port);

// Whether this platform tells socket owners at all (where it does not, every
// lookup fails and callers fall back to limits that need no owner).
bool SocketOwnersKnown();

// Whether process pid holds the socket with this inode among its descriptors.
bool ProcessHoldsSocket(int pid, uint64_t inode);

}  // namespace zv
