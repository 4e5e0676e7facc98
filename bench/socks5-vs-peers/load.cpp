/*
 * Times transfers and round trips over TCP and yields a figure only when every step succeeded.
 * Each measurement gets its socket from Open, which hides whether a proxy sits in between, then
 * sends an op byte and closes the socket itself. Bulk starts its clock once the connection stands,
 * while ConnectEcho and Concurrent also time the connection setup.
 */
#include "load.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

namespace bench {

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t kBuf = 256 * 1024;

// A connection to the target, through the proxy when there is one; -1 on failure.
int Open(const Path& p) {
  int fd = ConnectTo(p.proxy ? *p.proxy : p.target, p.timeout_s);
  if (fd < 0) return -1;
  if (p.proxy && !Socks5Connect(fd, p.target)) {
    close(fd);
    return -1;
  }
  return fd;
}

// The size goes out low byte first whatever the host's byte order: 1 MiB (0x100000) follows the op
// as 00 00 10 00 00 00 00 00.
bool SendRequest(int fd, char op, uint64_t size) {
  uint8_t head[9] = {uint8_t(op)};
  for (int i = 0; i < 8; ++i) head[1 + i] = uint8_t(size >> (8 * i));
  return WriteAll(fd, head, sizeof head);
}

// Counts bytes without checking their values; a peer that closes early makes recv return 0, which
// fails the transfer.
bool Download(int fd, uint64_t size, std::vector<char>& buf) {
  for (uint64_t left = size; left > 0;) {
    ssize_t n = recv(fd, buf.data(), std::min<uint64_t>(left, buf.size()), 0);
    if (n <= 0) return false;
    left -= uint64_t(n);
  }
  return true;
}

double Seconds(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

}  // namespace

std::optional<double> Bulk(const Path& p, char direction, uint64_t size) {
  std::vector<char> buf(kBuf, 'u');
  int fd = Open(p);
  if (fd < 0) return std::nullopt;
  auto t0 = Clock::now();
  bool ok = SendRequest(fd, direction, size);
  if (ok && direction == kUpload) {
    for (uint64_t left = size; ok && left > 0;) {
      std::size_t n = std::min<uint64_t>(left, buf.size());
      ok = WriteAll(fd, buf.data(), n);
      left -= n;
    }
    // Waiting for this byte keeps the clock running past the last write, which can return while
    // data still sits in local socket buffers.
    char k = 0;
    ok = ok && ReadFull(fd, &k, 1) && k == 'k';
  } else if (ok) {
    ok = Download(fd, size, buf);
  }
  double secs = Seconds(t0);
  close(fd);
  if (!ok) return std::nullopt;
  return double(size) / 1e6 / secs;
}

std::vector<double> ConnectEcho(const Path& p, int count) {
  std::vector<double> us;
  us.reserve(std::size_t(count));
  for (int i = 0; i < count; ++i) {
    auto t0 = Clock::now();
    int fd = Open(p);
    if (fd < 0) return {};
    const char req[2] = {kEcho, 'x'};
    char back = 0;
    bool ok = WriteAll(fd, req, sizeof req) && ReadFull(fd, &back, 1) && back == 'x';
    double t = Seconds(t0) * 1e6;
    close(fd);
    if (!ok) return {};
    us.push_back(t);
  }
  return us;
}

std::optional<double> Concurrent(const Path& p, int conns, uint64_t size) {
  std::atomic<int> failed{0};
  std::vector<std::thread> threads;
  threads.reserve(std::size_t(conns));
  auto t0 = Clock::now();
  for (int i = 0; i < conns; ++i) {
    threads.emplace_back([&] {
      std::vector<char> buf(kBuf);
      int fd = Open(p);
      bool ok = fd >= 0 && SendRequest(fd, kDownload, size) && Download(fd, size, buf);
      if (fd >= 0) close(fd);
      if (!ok) failed++;
    });
  }
  for (auto& t : threads) t.join();
  double secs = Seconds(t0);
  // One failed connection voids the result, because the rate below assumes that all conns moved
  // size bytes.
  if (failed) return std::nullopt;
  return double(size) * conns / 1e6 / secs;
}

// Sorts its own copy, so the caller's order survives; {4, 1, 3, 2} gives (2 + 3) / 2 = 2.5.
double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  std::size_t m = v.size() / 2;
  return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

}  // namespace bench
