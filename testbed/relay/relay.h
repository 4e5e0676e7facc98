#pragma once
// A remote tunnel server for tests and the demo: accepts the session
// handshake with the testbed private key, runs the server side of the stream
// multiplexer over the encrypted stream, and relays each stream to the TCP or
// UDP destination its header names — only inside the allowed ranges.
#include <chrono>
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "ksocks/handshake.h"
#include "util/buffer_pool.h"
#include "util/cancel.h"
#include "util/connection.h"
#include "util/wait_group.h"

namespace zv::relay {

struct Cidr {
  asio::ip::address_v4 net;
  int bits = 32;
  bool Contains(const asio::ip::address& a) const;
  static Result<Cidr> Parse(std::string_view s);
};

struct Options {
  std::string listen = "127.0.0.1:0";
  std::string key_file;              // PEM private key
  int refuse = 0;                    // answer every handshake with this code
  int max_streams = 64;
  std::string dns = "127.0.0.53";
  uint16_t conn_timeout = 60;
  // Keep-alive NOP interval of the relay's sessions; zero keeps the default.
  std::chrono::milliseconds keepalive_interval{0};
  bool plain = false;                // all-zero aes_key_out: no encryption
  std::vector<Cidr> allow;           // destinations it may relay to
  std::string token;                 // when set, other tokens are refused with code 4
  bool split_reply = false;          // send the handshake reply in two segments
  int threads = 0;                   // one-thread loops running it (0: one per core, at least 2)
  bool one_loop = false;             // one shared loop, tasks on strands (for comparisons)
};

Result<Options> ParseArgs(int argc, char** argv);

class Relay : public std::enable_shared_from_this<Relay> {
 public:
  static Result<std::shared_ptr<Relay>> Start(const Executor& ex, Options opts);
  // Sessions are spread over loops in turn, each session with all of its
  // streams and their targets on one loop: a frame then never crosses threads
  // between the session that decrypts it and the stream that relays it.
  // Accepts on loops[0].
  static Result<std::shared_ptr<Relay>> Start(std::vector<Executor> loops, Options opts);
  ~Relay();
  uint16_t Port() const { return port_; }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  void Stop();

  std::atomic<int> handshakes{0};
  std::atomic<int> sessions{0};      // sessions accepted so far
  std::atomic<int> live_sessions{0};
  std::atomic<int> streams{0};       // streams accepted so far
  std::string last_token;            // for tests that check what arrived (never logged)

 private:
  Relay(std::vector<Executor> loops, Options opts);
  Task<void> AcceptLoop();
  Task<void> ServeSession(ConnPtr c, Executor ex);
  Task<void> ServeStream(ConnPtr stream, Executor ex);

  std::vector<Executor> loops_;  // never empty; loops_[0] accepts
  Options opts_;
  ksocks::PKey key_;
  std::unique_ptr<asio::ip::tcp::acceptor> acc_;
  uint16_t port_ = 0;
  CancelSource stop_;
  WaitGroup wg_;
  // Copy buffers of TCP streams, kept across streams: a fresh 256 KiB buffer
  // per stream is a zero fill and new pages on every connection.
  BufferPool up_buffers_{256 * 1024, 64};
  BufferPool down_buffers_{65535, 64};
  std::mutex mu_;
};

}  // namespace zv::relay
