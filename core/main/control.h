#pragma once
// The control port: one JSON request per connection; {"cmd":"status"} gets
// one ServerStatus object, written in one write without a newline, and the
// connection is closed. Other commands are closed without a reply.
//
// Every local user can connect, so no user can hold it for the others: a
// request must arrive whole within a deadline, each user (the owner of the
// connecting socket) holds only a few connections at once, all users together
// a bounded number, and running out of descriptors pauses accepting instead of
// ending it.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "util/asio_util.h"
#include "util/error.h"
#include "util/wait_group.h"

namespace zv::cli {

struct ControlRequest {
  std::string cmd;
  std::string arg;
};

struct DecodeResult {
  enum Kind { kIncomplete, kError, kOk } kind = kIncomplete;
  ControlRequest req;
  std::string error;
};

// Decodes the first JSON value of buf (bytes after it are ignored). Member
// names match without regard to case; other members are ignored.
DecodeResult DecodeControlRequest(std::string_view buf);

// Gathers one control request from a connection's bytes as they arrive. Each
// byte is scanned once for where the first JSON value ends, and the value is
// parsed once it is whole (or as soon as a byte shows it cannot be JSON), so
// a request costs time in proportion to its length however it is split.
// A request longer than kMaxRequest, or nested deeper than kMaxDepth, is an
// error before it is parsed.
class RequestReader {
 public:
  static constexpr std::size_t kMaxRequest = 64 * 1024;
  static constexpr int kMaxDepth = 64;

  // Takes the next bytes: kIncomplete until the first value is whole, then
  // the decoded request or the error (and the same result for any later call).
  DecodeResult Feed(std::string_view bytes);
  bool Empty() const { return buf_.empty(); }

 private:
  DecodeResult Finish(DecodeResult r);

  std::string buf_;
  std::size_t scanned_ = 0;
  bool started_ = false;
  bool scalar_ = false;  // a top-level number or literal: only a few bytes decide it
  bool in_string_ = false;
  bool escape_ = false;
  int depth_ = 0;
  std::optional<DecodeResult> done_;
};

struct ServerStatus {
  int64_t status = 0;
  int64_t error = 0;
  int64_t data_in = 0;
  int64_t data_out = 0;
};
// {"status":..,"error":..,"data_in":..,"data_out":..} in that order.
std::string EncodeServerStatus(const ServerStatus& s);

class ControlServer {
 public:
  struct Limits {
    std::chrono::milliseconds request_deadline{5000};
    int per_user = 8;
    int total = 256;
  };
  using StatusFn = std::function<ServerStatus()>;
  ControlServer(const Executor& ex, StatusFn fn) : ex_(ex), status_(std::move(fn)) {}
  ~ControlServer();

  // Listens with address reuse. On failure logs "tcp server listen error: %s".
  Result<void> Listen(const std::string& address = "127.0.0.1:5433");
  void Serve();  // starts the accept task
  // Closes the listener if one is open; accepting then ends.
  void Close();
  uint16_t Port() const { return port_; }
  // Call before Serve.
  void SetLimits(Limits l) { limits_ = l; }

 private:
  struct Slots;
  Task<void> AcceptLoop();

  Executor ex_;
  StatusFn status_;
  Limits limits_;
  std::shared_ptr<asio::ip::tcp::acceptor> acc_;
  Executor acc_strand_;
  uint16_t port_ = 0;
  WaitGroup wg_;
};

}  // namespace zv::cli
