#pragma once
// Blocking socket helpers shared by the load generator and its target server.
// Every socket gets send and receive time-outs, so no call can hang a run.
#include <cstddef>
#include <cstdint>
#include <string>

namespace bench {

// The target server's protocol: one request byte, then for 'U' and 'D' the
// size as 8 bytes little-endian.
//   'U' size: the client sends size bytes, the server answers one byte 'k'.
//   'D' size: the server sends size bytes.
//   'E':      the server echoes everything until the client closes.
inline constexpr char kUpload = 'U';
inline constexpr char kDownload = 'D';
inline constexpr char kEcho = 'E';

struct HostPort {
  std::string host;  // IPv4 dotted form
  uint16_t port = 0;
};
// IPv4 host and port; port 0 is accepted (callers that dial check it).
bool ParseHostPort(const std::string& s, HostPort* out);

// Sets SO_RCVTIMEO/SO_SNDTIMEO and TCP_NODELAY.
void Prepare(int fd, int timeout_s);
// Connects to hp; -1 on failure.
int ConnectTo(const HostPort& hp, int timeout_s);
bool WriteAll(int fd, const void* p, std::size_t n);
bool ReadFull(int fd, void* p, std::size_t n);

// A SOCKS5 CONNECT without authentication, waiting for each reply as a
// regular client does. True once the proxy answered success.
bool Socks5Connect(int fd, const HostPort& target);

}  // namespace bench
