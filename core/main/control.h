#pragma once
// The control port: one JSON request per connection; {"cmd":"status"} gets
// one ServerStatus object, written in one write without a newline, and the
// connection is closed. Other commands are closed without a reply.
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
  using StatusFn = std::function<ServerStatus()>;
  ControlServer(const Executor& ex, StatusFn fn) : ex_(ex), status_(std::move(fn)) {}
  ~ControlServer();

  // Listens with address reuse. On failure logs "tcp server listen error: %s".
  Result<void> Listen(const std::string& address = "127.0.0.1:5433");
  void Serve();  // starts the accept task
  // Closes the listener if one is open; accepting then ends.
  void Close();
  uint16_t Port() const { return port_; }

 private:
  Task<void> AcceptLoop();

  Executor ex_;
  StatusFn status_;
  std::shared_ptr<asio::ip::tcp::acceptor> acc_;
  Executor acc_strand_;
  uint16_t port_ = 0;
  WaitGroup wg_;
};

}  // namespace zv::cli
