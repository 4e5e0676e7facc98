#pragma once
// Who is on the other end of a loopback TCP connection: the owner uid of the
// client's socket, from the kernel's socket table (sock_diag, as `ss -e` shows
// it), and whether that user may run the VPN.
#include <sys/types.h>

#include <string>

#include "util/error.h"

namespace zv::service {

// The uid owning the TCP socket whose local end is client_ip:client_port and
// whose remote end is server_ip:server_port (IPv4, dotted text).
Result<uid_t> PeerUid(const std::string& client_ip, int client_port, const std::string& server_ip, int server_port);

// Root, or a user whose primary or supplementary groups include `group`.
bool UserAllowed(uid_t uid, const std::string& group);

}  // namespace zv::service
