// zorvik-dnsserver: answers A queries for configured names on one UDP address.
//   zorvik-dnsserver -listen 127.0.0.1:5353 -a name=1.2.3.4 [-a ...] [-ttl 60]
// Prints "listening on <address>:<port>" once ready (port 0 picks one).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "dnsserver.h"

namespace {

// A volatile sig_atomic_t is what a handler may portably write; the receive loop tests it on each
// pass.
volatile sig_atomic_t g_stop = 0;
void OnSignal(int) { g_stop = 1; }

// Splits "host:port" at the last colon, or "[::1]:53" into "::1" and "53". An empty host, as in
// ":5353", becomes 127.0.0.1. The outputs are written only on success.
bool SplitListen(const std::string& s, std::string* host, int* port) {
  std::string h, p;
  if (!s.empty() && s[0] == '[') {
    auto close = s.find(']');
    if (close == std::string::npos || close + 1 >= s.size() || s[close + 1] != ':') return false;
    h = s.substr(1, close - 1);
    p = s.substr(close + 2);
  } else {
    auto colon = s.rfind(':');
    if (colon == std::string::npos) return false;
    h = s.substr(0, colon);
    p = s.substr(colon + 1);
  }
  char* end = nullptr;
  long v = std::strtol(p.c_str(), &end, 10);
  // The empty test is needed because strtol on "" also leaves end at the terminator, which would
  // pass as port 0.
  if (p.empty() || *end != '\0' || v < 0 || v > 65535) return false;
  *host = h.empty() ? "127.0.0.1" : h;
  *port = int(v);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::string err;
  auto cfg = zv::testbed::ParseDnsServerArgs(std::vector<std::string>(argv + 1, argv + argc), &err);
  if (!cfg) {
    std::fprintf(stderr, "zorvik-dnsserver: %s\n", err.c_str());
    return 2;
  }
  std::string host;
  int port = 0;
  if (!SplitListen(cfg->listen, &host, &port)) {
    std::fprintf(stderr, "zorvik-dnsserver: invalid -listen address: %s\n", cfg->listen.c_str());
    return 2;
  }

  // The storage is large enough for either family, and v4 and v6 are two views of the same bytes;
  // ss_family says which one is valid.
  sockaddr_storage ss{};
  socklen_t sl = 0;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
  // Only literal addresses are accepted and no name is resolved, so "localhost" ends in the error
  // below.
  if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(uint16_t(port));
    sl = sizeof *v4;
  } else if (inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(uint16_t(port));
    sl = sizeof *v6;
  } else {
    std::fprintf(stderr, "zorvik-dnsserver: -listen needs an IP address: %s\n", host.c_str());
    return 2;
  }
  int fd = socket(ss.ss_family, SOCK_DGRAM, 0);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&ss), sl) != 0) {
    std::fprintf(stderr, "zorvik-dnsserver: listen udp %s: %s\n", cfg->listen.c_str(),
                 std::strerror(errno));
    return 1;
  }
  // Reads the address back so that port 0 is replaced by the port the kernel chose.
  getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &sl);
  int bound = ntohs(ss.ss_family == AF_INET ? v4->sin_port : v6->sin6_port);

  struct sigaction sa {};
  sa.sa_handler = OnSignal;  // no SA_RESTART: a signal interrupts the receive
  // The handlers go in before the ready line is printed, so a parent that reads the line and then
  // sends SIGTERM gets an orderly exit.
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);

  if (ss.ss_family == AF_INET6)
    std::printf("listening on [%s]:%d\n", host.c_str(), bound);
  else
    std::printf("listening on %s:%d\n", host.c_str(), bound);
  std::fflush(stdout);

  // Larger than any UDP payload, so a datagram is never cut short.
  std::vector<uint8_t> buf(65536);
  while (!g_stop) {
    sockaddr_storage from{};
    socklen_t fl = sizeof from;
    ssize_t n = recvfrom(fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &fl);
    if (n < 0) {
      // After a signal the loop condition decides: g_stop ends the loop, any other interruption
      // goes back to receiving.
      if (errno == EINTR) continue;
      break;
    }
    // No reply value means that nothing is sent. An empty datagram gives n = 0 and takes that path
    // as well.
    auto reply =
        zv::testbed::AnswerDnsQuery(cfg->zone, std::span<const uint8_t>(buf.data(), size_t(n)));
    if (reply) sendto(fd, reply->data(), reply->size(), 0, reinterpret_cast<sockaddr*>(&from), fl);
  }
  close(fd);
  return 0;
}
