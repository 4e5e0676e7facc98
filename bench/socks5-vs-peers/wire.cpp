/*
 * Parses IPv4 endpoints, opens TCP connections and moves exact byte counts over them. ConnectTo
 * runs Prepare before connect, so on Linux the send time-out bounds the connect as well.
 * Socks5Connect needs a connected socket and does its handshake through WriteAll and ReadFull;
 * when it fails, closing the descriptor is left to the caller.
 */
#include "wire.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

namespace bench {

bool ParseHostPort(const std::string& s, HostPort* out) {
  auto colon = s.rfind(':');
  if (colon == std::string::npos) return false;
  unsigned p = 0;
  const char* b = s.data() + colon + 1;
  const char* e = s.data() + s.size();
  auto [ptr, ec] = std::from_chars(b, e, p);
  // The whole rest must be a number: "80x" leaves ptr short of the end, an empty port sets ec, and
  // 65536 is out of range.
  if (ec != std::errc() || ptr != e || p > 65535) return false;
  in_addr a{};
  out->host = s.substr(0, colon);
  if (inet_pton(AF_INET, out->host.c_str(), &a) != 1) return false;
  out->port = uint16_t(p);
  return true;
}

void Prepare(int fd, int timeout_s) {
  timeval tv{timeout_s, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

int ConnectTo(const HostPort& hp, int timeout_s) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  Prepare(fd, timeout_s);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(hp.port);
  inet_pton(AF_INET, hp.host.c_str(), &a.sin_addr);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool WriteAll(int fd, const void* p, std::size_t n) {
  auto* c = static_cast<const char*>(p);
  while (n > 0) {
    ssize_t w = send(fd, c, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    c += w;
    n -= std::size_t(w);
  }
  return true;
}

bool ReadFull(int fd, void* p, std::size_t n) {
  auto* c = static_cast<char*>(p);
  while (n > 0) {
    ssize_t r = recv(fd, c, n, 0);
    if (r < 0 && errno == EINTR) continue;
    // Zero means the peer closed; an early end or a time-out fails even if some bytes were already
    // stored.
    if (r <= 0) return false;
    c += r;
    n -= std::size_t(r);
  }
  return true;
}

bool Socks5Connect(int fd, const HostPort& target) {
  const uint8_t hello[3] = {5, 1, 0};
  uint8_t rep[4];
  if (!WriteAll(fd, hello, sizeof hello) || !ReadFull(fd, rep, 2)) return false;
  if (rep[0] != 5 || rep[1] != 0) return false;
  uint8_t req[10] = {5, 1, 0, 1};
  inet_pton(AF_INET, target.host.c_str(), req + 4);
  // The port goes high byte first: 8080 is sent as 1F 90.
  req[8] = uint8_t(target.port >> 8);
  req[9] = uint8_t(target.port);
  if (!WriteAll(fd, req, sizeof req) || !ReadFull(fd, rep, 4)) return false;
  if (rep[0] != 5 || rep[1] != 0) return false;
  // The bound address: its length depends on its type.
  uint8_t rest[256 + 2];
  std::size_t len = 0;
  if (rep[3] == 1) {
    len = 4 + 2;
  } else if (rep[3] == 4) {
    len = 16 + 2;
  } else if (rep[3] == 3) {
    // A name carries its own length byte; the longest, 255 plus 2 for the port, still fits in
    // rest.
    uint8_t l = 0;
    if (!ReadFull(fd, &l, 1)) return false;
    len = std::size_t(l) + 2;
  } else {
    return false;
  }
  // The address is not used but must be consumed, or its bytes would be taken for the start of the
  // target's data.
  return ReadFull(fd, rest, len);
}

}  // namespace bench
