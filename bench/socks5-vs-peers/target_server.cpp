/*
 * Accepts TCP connections and hands each to a detached thread that reads one request byte and then
 * swallows, produces or echoes data as that byte asks. RunTargetServer owns the listening socket
 * and gives each accepted descriptor to ServeOne, which closes it on both of its ways out. The
 * threads share no data, so there is no locking. A socket time-out ends a transfer just as a
 * closed peer does.
 */
#include "target_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "wire.h"

namespace bench {

namespace {

constexpr std::size_t kBuf = 256 * 1024;

void ServeOne(int fd, int timeout_s) {
  Prepare(fd, timeout_s);
  char op = 0;
  if (!ReadFull(fd, &op, 1)) {
    close(fd);
    return;
  }
  std::vector<char> buf(kBuf, 'z');
  if (op == kUpload || op == kDownload) {
    uint64_t size = 0;
    uint8_t le[8];
    if (ReadFull(fd, le, 8)) {
      // Starts at the last byte because the lowest comes first on the wire: 00 01 followed by six
      // zero bytes gives 256.
      for (int i = 7; i >= 0; --i) size = (size << 8) | le[i];
      if (op == kUpload) {
        uint64_t left = size;
        while (left > 0) {
          ssize_t n = recv(fd, buf.data(), std::min<uint64_t>(left, buf.size()), 0);
          if (n <= 0) break;
          left -= uint64_t(n);
        }
        // A short upload gets no answer; a size of 0 is answered at once.
        if (left == 0) WriteAll(fd, "k", 1);
      } else {
        for (uint64_t left = size; left > 0;) {
          std::size_t n = std::min<uint64_t>(left, buf.size());
          if (!WriteAll(fd, buf.data(), n)) break;
          left -= n;
        }
      }
    }
  } else if (op == kEcho) {
    for (;;) {
      ssize_t n = recv(fd, buf.data(), buf.size(), 0);
      if (n <= 0 || !WriteAll(fd, buf.data(), std::size_t(n))) break;
    }
  }
  // Let the peer read everything before the connection goes away.
  shutdown(fd, SHUT_WR);
  char drain[512];
  // Closing with unread input makes Linux send a reset, which can discard data still on its way to
  // the peer.
  while (recv(fd, drain, sizeof drain, 0) > 0) {
  }
  close(fd);
}

}  // namespace

int RunTargetServer(const HostPort& listen_at, int timeout_s) {
  int lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int on = 1;
  setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(listen_at.port);
  inet_pton(AF_INET, listen_at.host.c_str(), &a.sin_addr);
  if (bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(lfd, 1024) != 0) {
    std::perror("target server: listen");
    return 1;
  }
  // With port 0 the kernel chooses, so the real port has to be read back before printing.
  socklen_t len = sizeof a;
  getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
  std::printf("listening %s:%u\n", listen_at.host.c_str(), unsigned(ntohs(a.sin_port)));
  std::fflush(stdout);
  for (;;) {
    int c = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) {
      // Out of descriptors or a reset during the handshake: wait a little, go on.
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    std::thread(ServeOne, c, timeout_s).detach();
  }
}

}  // namespace bench
