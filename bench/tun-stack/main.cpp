// Throughput of the packet path: a client in this process's own network
// namespace streams bytes to an address routed into the TUN device; the stack
// terminates the connection and an echo handler sends everything back. Both
// directions are checked byte for byte and timed.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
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

#include "ipstack/stack.h"
#include "log/log.h"
#include "util/runtime.h"

namespace {

using Clock = std::chrono::steady_clock;

class Echo : public zv::ipstack::StackHandler {
 public:
  zv::Task<void> HandleTCP(zv::ConnPtr c) override {
    std::vector<uint8_t> buf(8192);  // the relay's buffer size
    for (;;) {
      auto n = co_await c->Read(buf);
      if (!n) break;
      if (!co_await c->Write({buf.data(), *n})) break;
    }
    c->Close();
  }
  zv::Task<void> HandleUDP(zv::ConnPtr c) override {
    c->Close();
    co_return;
  }
};

// The stream repeats a fixed pseudo-random block, so checking is a memcmp per chunk.
constexpr std::size_t kPeriod = 1 << 20;
const std::vector<uint8_t>& PatternBlock() {
  static const std::vector<uint8_t> block = [] {
    std::vector<uint8_t> b(2 * kPeriod);
    uint32_t x = 2463534242u;
    for (std::size_t i = 0; i < kPeriod; ++i) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      b[i] = uint8_t(x);
    }
    std::copy(b.begin(), b.begin() + kPeriod, b.begin() + kPeriod);  // wrap-around without a branch
    return b;
  }();
  return block;
}
// Bytes [off, off+n) of the stream, n <= kPeriod.
const uint8_t* PatternAt(std::size_t off) { return PatternBlock().data() + off % kPeriod; }

struct Result {
  double up_s = 0, down_s = 0;
  bool ok = false;
};

// One connection: a writer thread sends `bytes`, this thread reads them back and checks them.
Result RunOne(const std::string& ip, uint16_t port, std::size_t bytes) {
  Result r;
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  inet_pton(AF_INET, ip.c_str(), &to.sin_addr);
  timeval tv{30, 0};
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  if (::connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    std::perror("connect");
    ::close(s);
    return r;
  }
  auto start = Clock::now();
  std::atomic<bool> wrote_all{false};
  Clock::time_point write_end;
  std::thread writer([&] {
    std::size_t off = 0;
    while (off < bytes) {
      std::size_t n = std::min<std::size_t>(256 * 1024, bytes - off);
      ssize_t w = ::send(s, PatternAt(off), n, 0);
      if (w <= 0) return;
      off += std::size_t(w);
    }
    write_end = Clock::now();
    wrote_all = true;
  });
  std::vector<uint8_t> buf(256 * 1024);
  std::size_t got = 0;
  bool same = true;
  while (got < bytes) {
    ssize_t n = ::recv(s, buf.data(), buf.size(), 0);
    if (n <= 0) break;
    same &= std::memcmp(buf.data(), PatternAt(got), std::size_t(n)) == 0;
    got += std::size_t(n);
  }
  auto read_end = Clock::now();
  writer.join();
  ::close(s);
  r.ok = wrote_all && got == bytes && same;
  r.up_s = std::chrono::duration<double>(write_end - start).count();
  r.down_s = std::chrono::duration<double>(read_end - start).count();
  return r;
}

int Sh(const std::string& cmd) { return std::system(cmd.c_str()); }

}  // namespace

int main(int argc, char** argv) {
  std::size_t mib = 200;
  uint32_t mtu = 1500;
  int conns = 1;
  bool offload = true;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--mib") mib = std::strtoul(argv[i + 1], nullptr, 10);
    if (a == "--mtu") mtu = uint32_t(std::strtoul(argv[i + 1], nullptr, 10));
    if (a == "--conns") conns = std::atoi(argv[i + 1]);
    if (a == "--offload") offload = std::atoi(argv[i + 1]) != 0;
  }
  if (mib == 0 || mib > 4096 || conns < 1 || conns > 64 || mtu < 576 || mtu > 65535) {
    std::fprintf(stderr, "usage: %s [--mib 1..4096] [--mtu 576..65535] [--conns 1..64] [--offload 0|1]\n", argv[0]);
    return 2;
  }
  // A network namespace of our own: nothing of this traffic can leave it.
  if (::unshare(CLONE_NEWNET) != 0) {
    std::perror("unshare(CLONE_NEWNET) (run as root)");
    return 1;
  }
  zv::log::SetLevel(zv::log::Level::kWarning);
  zv::Runtime rt(2);
  zv::ipstack::StackConfig cfg;
  cfg.DeviceName = "zvbench0";
  cfg.MTU = mtu;
  cfg.Offload = offload;
  auto st = zv::ipstack::NewStack(cfg, rt.Exec());
  if (!st) {
    std::fprintf(stderr, "Failed to create stack: %s\n", st.error().msg.c_str());
    return 1;
  }
  (*st)->AddHandler(std::make_shared<Echo>());
  if (Sh("ip link set lo up && ip addr add 192.168.224.12/24 dev zvbench0 && ip link set zvbench0 "
         "mtu " +
         std::to_string(mtu) + " && ip route add default dev zvbench0") != 0) {
    std::fprintf(stderr, "network set-up failed\n");
    return 1;
  }
  PatternBlock();
  const std::size_t per = mib * 1024 * 1024 / std::size_t(conns);
  std::vector<Result> results(static_cast<std::size_t>(conns), Result{});
  std::vector<std::thread> ts;
  auto t0 = Clock::now();
  for (int i = 0; i < conns; ++i)
    ts.emplace_back([&, i] {
      results[std::size_t(i)] = RunOne("198.18.0." + std::to_string(1 + i), 9000, per);
    });
  for (auto& t : ts) t.join();
  double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  bool ok = true;
  double up = 0, down = 0;
  for (auto& r : results) {
    ok &= r.ok;
    up = std::max(up, r.up_s);
    down = std::max(down, r.down_s);
  }
  double total = double(per) * conns / (1024.0 * 1024.0);
  std::printf("tun-stack echo: %zu MiB, MTU %u, %d connection(s), offload %s, checked %s\n", mib,
              mtu, conns, (*st)->Offloads() ? "on" : "off", ok ? "ok" : "FAILED");
  std::printf("  client -> stack: %.1f MiB/s\n", total / up);
  std::printf("  stack -> client: %.1f MiB/s\n", total / down);
  std::printf("  wall %.2f s\n", wall);
  std::printf(
      "  reference (notes, 2 vCPUs, 200 MiB): MTU 1500 284-300 MiB/s, MTU 9000 380-428, MTU 16384 "
      "451-517\n");
  // The namespace's own TCP counters: losses and drops on the client side
  // explain stalls that no CPU profile shows.
  if (std::getenv("ZV_BENCH_NSTAT"))
    Sh("nstat -az 2>/dev/null | grep -E 'TcpRetransSegs|TcpExtTCPRcvQDrop|TcpExtTCPBacklogDrop|"
       "TcpExtTCPOFOQueue|TcpExtTCPSACKRecovery|TcpExtTCPLossProbes|TcpExtTCPTimeouts|TcpInSegs|"
       "TcpOutSegs|TcpExtTCPPureAcks|TcpExtTCPHPAcks|TcpExtTCPRcvCoalesce|IpExtInOctets' | grep -v ' 0 '");
  (*st)->Close();
  rt.Stop();
  return ok ? 0 : 1;
}
