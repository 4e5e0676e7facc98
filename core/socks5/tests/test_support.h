#pragma once
// Real peers on loopback for the engine's tests: the engine behind a real TCP
// listener, a tiny HTTP server, UDP echo servers, a blocking SOCKS5 client.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "socks5/server.h"
#include "socks5/statute/datagram.h"
#include "socks5/statute/message.h"
#include "util/cancel.h"
#include "util/net_conn.h"
#include "util/runtime.h"

namespace s5test {

using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

Bytes B(std::initializer_list<int> v);
Bytes Cat(Bytes a, const Bytes& b);
Bytes Str(std::string_view s);

template <typename T>
T RunSync(zv::Runtime& rt, zv::Task<T> t) {
  auto p = std::make_shared<std::promise<T>>();
  auto f = p->get_future();
  asio::co_spawn(
      rt.Exec(),
      [p, t = std::move(t)]() mutable -> zv::Task<void> { p->set_value(co_await std::move(t)); },
      asio::detached);
  return f.get();
}

// Waits, bounded (10 s), until pred holds.
template <typename P>
bool Eventually(P pred) {
  for (int i = 0; i < 400; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(25ms);
  }
  return pred();
}

// The engine served on 127.0.0.1:<port> through its own listener.
class SocksServer {
 public:
  SocksServer(zv::Runtime& rt, std::shared_ptr<zv::socks5::Server> srv);
  ~SocksServer();
  uint16_t port() const { return port_; }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  std::shared_ptr<zv::socks5::Server> server() const { return srv_; }

 private:
  std::shared_ptr<zv::socks5::Server> srv_;
  zv::CancelSource stop_;
  std::future<zv::Result<void>> done_;
  uint16_t port_ = 0;
};

// Runs ServeConn on the next connection accepted on a plain loopback listener,
// so a test sees what ServeConn returned.
class OneShot {
 public:
  OneShot(zv::Runtime& rt, std::shared_ptr<zv::socks5::Server> srv);
  uint16_t port() const { return port_; }
  // Waits (bounded) for ServeConn to return.
  zv::Result<void> Wait();

 private:
  std::future<zv::Result<void>> done_;
  uint16_t port_ = 0;
};

// Answers every connection with one HTTP response carrying `body`.
class HttpServer {
 public:
  HttpServer(zv::Runtime& rt, std::string body);
  ~HttpServer();
  uint16_t port() const { return port_; }

 private:
  zv::CancelSource stop_;
  uint16_t port_ = 0;
};

// Echoes every datagram back to its sender, prefixed with "echo:".
class UdpEcho {
 public:
  explicit UdpEcho(zv::Runtime& rt);
  ~UdpEcho();
  uint16_t port() const { return port_; }
  int received() const { return received_; }

 private:
  zv::CancelSource stop_;
  std::shared_ptr<std::atomic<int>> count_ = std::make_shared<std::atomic<int>>(0);
  std::atomic<int>& received_ = *count_;
  uint16_t port_ = 0;
};

// A blocking SOCKS5 client on the test thread; every read gives up after 10 s.
class Client {
 public:
  explicit Client(uint16_t port, const std::string& host = "127.0.0.1");
  void Write(const Bytes& b);
  // Exactly n bytes, or fewer when the stream ends (or the read times out).
  Bytes Read(std::size_t n);
  // True when the server closed the connection with nothing more to read.
  bool AtEof();
  // Method negotiation: returns the server's choice.
  std::optional<uint8_t> Negotiate(const Bytes& methods);
  std::optional<zv::socks5::statute::Reply> Request(uint8_t cmd,
                                                    const zv::socks5::statute::AddrSpec& dst);
  std::optional<zv::socks5::statute::Reply> ReadReply();
  asio::ip::tcp::socket& socket() { return sock_; }
  uint16_t LocalPort() const { return sock_.local_endpoint().port(); }

 private:
  asio::io_context io_;
  asio::ip::tcp::socket sock_{io_};
};

zv::socks5::statute::AddrSpec V4(const std::string& ip, int port);
zv::socks5::statute::AddrSpec Name(const std::string& name, int port);

// A connection that counts its Close calls (first calls only).
class Tracked final : public zv::Connection {
 public:
  Tracked(zv::ConnPtr inner, std::shared_ptr<std::atomic<int>> closes)
      : inner_(std::move(inner)), closes_(std::move(closes)) {}
  zv::Task<zv::Result<std::size_t>> Read(std::span<uint8_t> b) override { return inner_->Read(b); }
  zv::Task<zv::Result<std::size_t>> Write(std::span<const uint8_t> d) override {
    return inner_->Write(d);
  }
  void Close() override {
    if (!closed_.exchange(true)) ++*closes_;
    inner_->Close();
  }
  zv::Addr LocalAddr() const override {
    return local_override_ ? *local_override_ : inner_->LocalAddr();
  }
  zv::Addr RemoteAddr() const override { return inner_->RemoteAddr(); }
  void SetReadDeadline(zv::TimePoint t) override { inner_->SetReadDeadline(t); }
  void SetWriteDeadline(zv::TimePoint t) override { inner_->SetWriteDeadline(t); }
  std::optional<zv::Addr> local_override_;

 private:
  zv::ConnPtr inner_;
  std::shared_ptr<std::atomic<int>> closes_;
  std::atomic<bool> closed_{false};
};

// Records what the engine asked to dial, then dials it for real (or fails with `fail`).
struct DialLog {
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> calls;  // network, address
  std::string fail;                                        // non-empty: fail with this text
  std::shared_ptr<std::atomic<int>> closes = std::make_shared<std::atomic<int>>(0);
  bool hide_local = false;  // the dialled connection reports an address of no known kind

  zv::DialFunc Func();
  std::vector<std::pair<std::string, std::string>> Calls() {
    std::lock_guard lk(mu);
    return calls;
  }
};

}  // namespace s5test
