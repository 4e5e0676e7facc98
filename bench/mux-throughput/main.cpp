// Multiplexer throughput over loopback TCP: one session carrying a large
// transfer through one stream and through several at once, against a plain
// TCP transfer of the same size measured in the same run.
//   bench_mux_throughput [MiB per run, default 256] [streams, default 4]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <vector>

#include "mux/session.h"
#include "util/net_conn.h"
#include "util/runtime.h"

using namespace zv;
using Ms = std::chrono::duration<double, std::milli>;

namespace {

// Port 0 lets the system pick a free port. The blocking connect completes from the listen queue,
// so one thread can connect first and accept afterwards. The connecting end comes first in the
// pair.
std::pair<ConnPtr, ConnPtr> TcpPair(asio::io_context& ioc) {
  asio::ip::tcp::acceptor acc(ioc, {asio::ip::make_address("127.0.0.1"), 0});
  asio::ip::tcp::socket c(ioc);
  c.connect(acc.local_endpoint());
  auto s = acc.accept();
  auto a = std::make_shared<TcpConn>(std::move(c));
  auto b = std::make_shared<TcpConn>(std::move(s));
  a->SetNoDelay(true);
  b->SetNoDelay(true);
  return {a, b};
}

// Bridges a coroutine to blocking code: the completion handler fills a promise, and get() on the
// returned future waits for the value or rethrows the coroutine's exception. The handler shares
// ownership of the promise, which therefore outlives this call.
template <typename T>
std::future<T> Start(const Executor& ex, Task<T> t) {
  auto p = std::make_shared<std::promise<T>>();
  auto f = p->get_future();
  // Each task gets a strand of its own, so its steps never overlap while different tasks can run
  // in parallel.
  asio::co_spawn(asio::make_strand(ex), std::move(t), [p](std::exception_ptr e, T v) {
    if (e)
      p->set_exception(e);
    else
      p->set_value(std::move(v));
  });
  return f;
}

// Writes `total` bytes in writes of `chunk`.
Task<bool> Send(std::shared_ptr<Connection> c, std::size_t total, std::size_t chunk) {
  std::vector<uint8_t> buf(chunk, 0x5A);
  std::size_t sent = 0;
  while (sent < total) {
    // The last write is cut to what remains: 100 KiB in chunks of 64 KiB goes out as 64 and then
    // 36.
    std::size_t n = std::min(chunk, total - sent);
    auto r = co_await c->Write(std::span<const uint8_t>(buf.data(), n));
    if (!r) {
      std::fprintf(stderr, "write: %s\n", r.error().msg.c_str());
      co_return false;
    }
    sent += n;
  }
  co_return true;
}

// Counts bytes without checking their content and finishes at `total`, so the sender need not
// close the stream to end the transfer.
Task<bool> Receive(std::shared_ptr<Connection> c, std::size_t total) {
  std::vector<uint8_t> buf(256 * 1024);
  std::size_t got = 0;
  while (got < total) {
    auto r = co_await c->Read(buf);
    if (!r) {
      std::fprintf(stderr, "read: %s\n", r.error().msg.c_str());
      co_return false;
    }
    got += *r;
  }
  co_return true;
}

double PlainTcp(Runtime& rt, std::size_t total) {
  auto [a, b] = TcpPair(rt.Context());
  auto t0 = std::chrono::steady_clock::now();
  auto rx = Start(rt.Exec(), Receive(b, total));
  auto tx = Start(rt.Exec(), Send(a, total, 64 * 1024));
  // After a failed send the reader is not waited for, since the bytes it still expects may never
  // come.
  bool ok = tx.get() && rx.get();
  double ms = Ms(std::chrono::steady_clock::now() - t0).count();
  a->Close();
  b->Close();
  return ok ? ms : -1;
}

// Takes the session by value, so the coroutine holds a reference to it until the accept is done.
Task<Result<std::shared_ptr<mux::Stream>>> Accept(std::shared_ptr<mux::Session> s) {
  co_return co_await s->AcceptStream();
}

double ThroughMux(Runtime& rt, std::size_t total, int streams) {
  auto [a, b] = TcpPair(rt.Context());
  auto client = mux::Session::Client(a, mux::Config{}, rt.Exec());
  auto server = mux::Session::Server(b, mux::Config{}, rt.Exec());
  if (!client || !server) return -1;
  std::vector<std::shared_ptr<mux::Stream>> out, in;
  for (int i = 0; i < streams; ++i) {
    auto s = (*client)->OpenStream();
    if (!s) return -1;
    out.push_back(*s);
  }
  // All streams are accepted before the clock starts, so the time covers the transfer and not the
  // set-up. Accept order does not matter, as every stream carries the same amount.
  for (int i = 0; i < streams; ++i) {
    auto s = Start(rt.Exec(), Accept(*server)).get();
    if (!s) return -1;
    in.push_back(*s);
  }
  // Integer division drops the remainder: 256 MiB over 3 streams is 89478485 bytes each, one byte
  // short of the total.
  const std::size_t each = total / streams;
  auto t0 = std::chrono::steady_clock::now();
  std::vector<std::future<bool>> done;
  for (auto& s : in) done.push_back(Start(rt.Exec(), Receive(s, each)));
  for (auto& s : out) done.push_back(Start(rt.Exec(), Send(s, each, 64 * 1024)));
  bool ok = true;
  // get() stands on the left so that every task is waited for even after one has failed.
  for (auto& d : done) ok = d.get() && ok;
  double ms = Ms(std::chrono::steady_clock::now() - t0).count();
  (*client)->Close();
  (*server)->Close();
  return ok ? ms : -1;
}

// A negative time marks a failed run. MB here means 1024 * 1024 bytes: 256 MiB in 500 ms prints
// 512.0, and with a base of 250 ms the ratio is 0.50.
void Print(const char* what, std::size_t bytes, double ms, double base_ms) {
  if (ms < 0) {
    std::printf("%-28s failed\n", what);
    return;
  }
  double mbs = double(bytes) / (1024.0 * 1024.0) / (ms / 1000.0);
  std::printf("%-28s %9.1f MB/s  %8.1f ms", what, mbs, ms);
  if (base_ms > 0) std::printf("  ratio to plain TCP %.2f", base_ms / ms);
  std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 256;
  int streams = argc > 2 ? std::atoi(argv[2]) : 4;
  // Text that is not a number parses as 0 and ends up here too; a stream count of 0 would
  // otherwise divide by zero in ThroughMux.
  if (mib == 0 || streams <= 0) {
    std::fprintf(stderr, "usage: %s [MiB] [streams]\n", argv[0]);
    return 2;
  }
  const std::size_t total = mib << 20;
  Runtime rt(2);
  std::printf("transfer of %zu MiB over loopback TCP, 2 runtime threads\n", mib);
  // Runs first because both mux lines are compared with it. If it fails, they are still measured
  // but printed without a ratio.
  double base = PlainTcp(rt, total);
  Print("plain TCP", total, base, -1);
  double one = ThroughMux(rt, total, 1);
  Print("mux, 1 stream", total, one, base);
  char label[64];
  std::snprintf(label, sizeof label, "mux, %d streams", streams);
  double many = ThroughMux(rt, total, streams);
  Print(label, total, many, base);
  return (base < 0 || one < 0 || many < 0) ? 1 : 0;
}
