// Load generator for the TUN benchmark, plain sockets only.
//
//   bench_tun_flows serve  <ip> <port>                 accept; echo; close after echoing "q" or when the peer closes
//   bench_tun_flows rate   <ip> <port> <seconds> <workers>
//        each worker: connect, send "q", read it back, close; the server closes first,
//        as web servers mostly do. Prints "connections/s N failed F client-cpu-us C",
//        C being this load generator's own CPU time per connection
//   bench_tun_flows idle   <ip> <port> <count> <hold seconds>
//        opens count connections, proves each with a one-byte echo, prints
//        "idle flows N" and holds them open for the hold time
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

sockaddr_in Address(const char* ip, const char* port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(std::atoi(port)));
  if (inet_pton(AF_INET, ip, &a.sin_addr) != 1) {
    std::fprintf(stderr, "bad address %s\n", ip);
    std::exit(2);
  }
  return a;
}

void SetTimeouts(int s, int seconds) {
  timeval tv{seconds, 0};
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// Connects and proves the path with a one-byte echo; returns the socket or -1.
int OpenProven(const sockaddr_in& to, char b = 'x') {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return -1;
  SetTimeouts(s, 10);
  int one = 1;
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (::connect(s, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0 || ::send(s, &b, 1, MSG_NOSIGNAL) != 1 ||
      ::recv(s, &b, 1, 0) != 1) {
    ::close(s);
    return -1;
  }
  return s;
}

int Serve(const sockaddr_in& at) {
  int l = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(l, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(l, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0 || ::listen(l, 4096) != 0) {
    std::perror("listen");
    return 1;
  }
  std::printf("serving\n");
  std::fflush(stdout);
  for (;;) {
    int c = ::accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    // One thread per connection keeps the server simple; the idle test holds
    // a few thousand, which threads with small stacks afford.
    std::thread([c] {
      char b[256];
      for (;;) {
        auto n = ::recv(c, b, sizeof b, 0);
        if (n <= 0) break;
        if (::send(c, b, static_cast<size_t>(n), MSG_NOSIGNAL) != n) break;
        if (b[n - 1] == 'q') break;
      }
      ::close(c);
    }).detach();
  }
}

int Rate(const sockaddr_in& to, int seconds, int workers) {
  std::atomic<long> done{0}, failed{0};
  const auto end = Clock::now() + std::chrono::seconds(seconds);
  std::vector<std::thread> ts;
  for (int w = 0; w < workers; ++w)
    ts.emplace_back([&] {
      while (Clock::now() < end) {
        int s = OpenProven(to, 'q');
        if (s < 0) {
          ++failed;
          continue;
        }
        ::close(s);
        ++done;
      }
    });
  for (auto& t : ts) t.join();
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  const double cpu_us = double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e6 + double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec);
  std::printf("connections/s %.0f failed %ld client-cpu-us %.0f\n", double(done) / seconds, failed.load(),
              cpu_us / double(std::max(1L, done.load())));
  return 0;
}

int Idle(const sockaddr_in& to, int count, int hold) {
  std::vector<int> socks;
  socks.reserve(count);
  int failed = 0;
  for (int i = 0; i < count && failed < 50; ++i) {
    int s = OpenProven(to);
    if (s < 0)
      ++failed;
    else
      socks.push_back(s);
  }
  std::printf("idle flows %zu failed %d\n", socks.size(), failed);
  std::fflush(stdout);
  std::this_thread::sleep_for(std::chrono::seconds(hold));
  for (int s : socks) ::close(s);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 4 && std::strcmp(argv[1], "serve") == 0) return Serve(Address(argv[2], argv[3]));
  if (argc >= 6 && std::strcmp(argv[1], "rate") == 0)
    return Rate(Address(argv[2], argv[3]), std::atoi(argv[4]), std::atoi(argv[5]));
  if (argc >= 6 && std::strcmp(argv[1], "idle") == 0)
    return Idle(Address(argv[2], argv[3]), std::atoi(argv[4]), std::atoi(argv[5]));
  std::fprintf(stderr,
               "usage: bench_tun_flows serve <ip> <port>\n"
               "       bench_tun_flows rate <ip> <port> <seconds> <workers>\n"
               "       bench_tun_flows idle <ip> <port> <count> <hold seconds>\n");
  return 2;
}
