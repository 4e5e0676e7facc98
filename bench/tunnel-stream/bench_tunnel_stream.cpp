// Throughput of one tunnel session: a large transfer through a stream from
// genNextConn, over the encrypted, multiplexed session to the test relay (its
// own process), to a loopback sink; and the same transfer over plain loopback
// TCP in the same run. Prints MB/s, this process's CPU seconds per GB, and the
// ratio. Usage: bench_tunnel_stream [MiB] (default 1024)
#include <sys/resource.h>
#include <sys/wait.h>

#include <cstdio>
#include <thread>

#include "ksocks/server.h"
#include "util/bytes.h"
#include "util/process_testing.h"
#include "util/testing.h"

using namespace zv;
using zv::testing::RunSync;

namespace {

// User plus system time of all threads in this process. RUSAGE_SELF leaves out children, so the
// sink and the relay do not count.
double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The sink/source, in a child process so its work is not counted as ours:
// 'U' + u64 size: read size bytes, answer one byte; 'D' + u64 size: send size bytes.
void RunSink(int listen_fd) {
  std::vector<char> buf(1 << 16, 'x');
  for (;;) {
    int c = accept(listen_fd, nullptr, nullptr);
    if (c < 0) _exit(0);
    // Each connection gets its own process. It leaves through _exit, which skips the exit handlers
    // and stdio buffers copied from the parent.
    if (fork() == 0) {
      char head[9];
      std::size_t got = 0;
      while (got < 9) {
        ssize_t n = read(c, head + got, 9 - got);
        if (n <= 0) _exit(0);
        got += std::size_t(n);
      }
      uint64_t size = 0;
      // Native byte order is enough, since Transfer fills the header with the same memcpy on the
      // same machine.
      std::memcpy(&size, head + 1, 8);
      if (head[0] == 'U') {
        for (uint64_t left = size; left > 0;) {
          ssize_t n = read(c, buf.data(), std::min<uint64_t>(left, buf.size()));
          if (n <= 0) _exit(0);
          left -= uint64_t(n);
        }
        (void)!write(c, "k", 1);
      } else {
        for (uint64_t left = size; left > 0;) {
          ssize_t n = write(c, buf.data(), std::min<uint64_t>(left, buf.size()));
          if (n <= 0) _exit(0);
          left -= uint64_t(n);
        }
      }
      _exit(0);
    }
    // The parent must drop its copy, or the connection would stay open after the child exits.
    close(c);
  }
}

struct Figures {
  double mbps, cpu_per_gb;
};

// Client side of the sink's protocol: sends the 9-byte header, then streams size bytes in the
// chosen direction in pieces of up to 64 KiB. False means that a read or write failed.
Task<bool> Transfer(ConnPtr c, char dir, uint64_t size) {
  std::vector<uint8_t> head(9);
  head[0] = uint8_t(dir);
  std::memcpy(head.data() + 1, &size, 8);
  if (!co_await c->Write(head)) co_return false;
  std::vector<uint8_t> buf(1 << 16, 'y');
  if (dir == 'U') {
    for (uint64_t left = size; left > 0;) {
      std::size_t n = std::min<uint64_t>(left, buf.size());
      if (!co_await c->Write(std::span(buf).first(n))) co_return false;
      left -= n;
    }
    // Waiting for the answer byte makes the timing cover the arrival of all data at the sink, not
    // just its hand-over to local buffers.
    auto k = co_await c->Read(std::span(buf).first(1));
    co_return bool(k);
  }
  for (uint64_t left = size; left > 0;) {
    auto n = co_await c->Read(buf);
    if (!n) co_return false;
    // The clamp keeps the unsigned count from wrapping if a read brings more than was still due.
    left -= std::min<uint64_t>(left, *n);
  }
  co_return true;
}

template <typename Open>
Figures Measure(Runtime& rt, Open open, char dir, uint64_t size) {
  auto c = open();
  double cpu0 = CpuSeconds();
  auto t0 = std::chrono::steady_clock::now();
  bool ok = RunSync(rt, Transfer(c, dir, size));
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  double cpu = CpuSeconds() - cpu0;
  c->Close();
  if (!ok) std::fprintf(stderr, "transfer failed\n");
  double gb = double(size) / 1e9;
  return {double(size) / 1e6 / secs, cpu / gb};
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
  uint64_t size = mib << 20;

  int lfd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  listen(lfd, 64);
  socklen_t len = sizeof a;
  getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
  uint16_t sink_port = ntohs(a.sin_port);
  // The socket already listens here, so early connections queue until the sink accepts. Forking
  // before the Runtime is built keeps that state out of the child, and RunSink never returns into
  // the rest of main.
  pid_t sink = fork();
  if (sink == 0) RunSink(lfd);
  close(lfd);

  zv::testing::Child relay({zv::testing::BinPath("zorvik-relay"), "-listen", "127.0.0.1:0", "-max_streams", "64"});
  if (!relay.WaitForErr("relay listening")) return 1;
  auto err = relay.Err();
  // Finds the line that reports the listening address, goes to its end and searches back for the
  // last colon; atoi then reads the port, stopping at the first non-digit.
  auto at = err.rfind(':', err.find('\n', err.find("relay listening")));
  std::string relay_addr = "127.0.0.1:" + std::to_string(std::atoi(err.c_str() + at + 1));

  Runtime rt(2);
  ksocks::ServerConfig cfg;
  cfg.Servers = {relay_addr};
  cfg.DNSCacheDisable = true;
  auto srv = *ksocks::Server::NewServer(rt.Exec(), cfg);
  srv->SetDialerForTest(ksocks::CustomdDialer(std::nullopt));
  srv->Start();
  // Polls for the first session for at most 500 times 10 ms, about 5 seconds, so that connecting
  // to the relay is normally over before anything is timed.
  for (int i = 0; i < 500 && srv->TotalSessionCount == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));

  const Addr sink_addr{"tcp", asio::ip::make_address("127.0.0.1"), sink_port};
  // Both openers yield the same connection type, so Measure runs identical code over either path.
  auto tunnel = [&] { return *RunSync(rt, srv->genNextConn(ksocks::PROXY_TCP, ksocks::Destination(sink_addr))); };
  auto plain = [&] { return *RunSync(rt, Dial("tcp", sink_addr.ToString(), DialOptions{})); };

  std::printf("transfer of %llu MiB, one stream, loopback\n", (unsigned long long)mib);
  std::printf("%-28s %12s %16s\n", "path", "MB/s", "CPU s per GB");
  Figures r[4];
  // The order matters: names and the ratio line below rely on plain at even and tunnel at odd
  // indexes, uploads first.
  r[0] = Measure(rt, plain, 'U', size);
  r[1] = Measure(rt, tunnel, 'U', size);
  r[2] = Measure(rt, plain, 'D', size);
  r[3] = Measure(rt, tunnel, 'D', size);
  const char* names[] = {"plain TCP, upload", "tunnel (AES+mux), upload", "plain TCP, download",
                         "tunnel (AES+mux), download"};
  for (int i = 0; i < 4; ++i) std::printf("%-28s %12.1f %16.2f\n", names[i], r[i].mbps, r[i].cpu_per_gb);
  std::printf("tunnel / plain: upload %.2f, download %.2f\n", r[1].mbps / r[0].mbps, r[3].mbps / r[2].mbps);
  srv->Shutdown();
  relay.Signal(SIGTERM);
  // The sink's accept loop does not end by itself, so it is signalled and then reaped.
  kill(sink, SIGTERM);
  waitpid(sink, nullptr, 0);
  return 0;
}
