#pragma once
// The core's user-space TCP/IP stack on the virtual adapter (lwIP underneath).
// It terminates every TCP connection and UDP flow the machine sends into the
// adapter, for any destination address, and hands each one as a Connection to
// the installed StackHandler; it answers ICMP echo to any address itself.
#include <chrono>
#include <memory>
#include <string>

#include "iobased/tun_device.h"
#include "ipstack/endpoint.h"
#include "ipstack/stack_handler.h"
#include "util/asio_util.h"
#include "util/error.h"

namespace zv::ipstack {

namespace detail {
class LwipCore;
}

inline constexpr std::chrono::seconds tcpKeepaliveIdle{60};
inline constexpr std::chrono::seconds tcpKeepaliveInterval{30};
inline constexpr int tcpKeepaliveCount = 3;
// Per-connection TCP send and receive buffer.
inline constexpr std::size_t kTcpBufferSize = 524288;
// TCP handshakes in flight at most; further SYNs are dropped unanswered.
inline constexpr int kMaxInFlightConnRequests = 2048;

struct StackConfig {
  // A TUN descriptor handed over by a parent process; 0 creates the device.
  int TunFd = 0;
  // The device to create when TunFd is 0 (Linux); empty means "wintun".
  // Windows always names the adapter "wintun".
  std::string DeviceName;
  uint32_t MTU = 0;  // 0 means 1500
  std::string CC;    // TCP congestion control; empty means "bbr"
  // Linux: create the device with segmentation and checksum offload (large TCP
  // segments cross the device as one packet). Off only to compare or to test.
  bool Offload = true;
};

class Stack {
 public:
  ~Stack();
  Stack(const Stack&) = delete;
  Stack& operator=(const Stack&) = delete;

  // Installs the flow handlers, or removes them with null: new connection
  // attempts then get the stack's own answer (a reset) while the connections
  // already handed on keep working. Takes effect for every packet read after
  // it returns.
  void AddHandler(std::shared_ptr<StackHandler> handler);
  // Destroys the stack: aborts every connection, removes the interface and
  // closes the device; both link loops end. Idempotent; always succeeds.
  // Not to be called from inside a handler's lwIP callback (there is none exposed).
  Result<void> Close();

  // The adapter name ("wintun" on Windows), for the system network commands.
  const std::string& DeviceName() const { return device_name_; }
  const std::string& TUNDeviceName() const { return device_name_; }
  uint32_t MTU() const { return mtu_; }
  // Whether the device crosses large TCP segments (see StackConfig::Offload).
  bool Offloads() const { return ep_ && ep_->SupportedGSO(); }
  // Whether lwIP runs on the handlers' own loop (one thread runs it) rather
  // than on a thread of its own.
  bool OnHandlersLoop() const;
  // Packets longer than the MTU read from and written to the device so far.
  uint64_t LargePacketsIn() const { return ep_ ? ep_->LargePacketsIn() : 0; }
  uint64_t LargePacketsOut() const { return ep_ ? ep_->LargePacketsOut() : 0; }

 private:
  friend Result<std::unique_ptr<Stack>> NewStack(const StackConfig&, Executor);
  friend Result<std::unique_ptr<Stack>> NewStackOnDevice(const StackConfig&, iobased::TUNDevicePtr,
                                                         std::string, Executor);
  Stack() = default;

  std::shared_ptr<detail::LwipCore> core_;
  std::unique_ptr<Endpoint> ep_;
  std::string device_name_;
  uint32_t mtu_ = 0;
  std::once_flag close_once_;
};

// Creates the device (or adopts TunFd) and the stack on it. Handler tasks are
// spawned on handler_ex. When one thread runs handler_ex's loop, lwIP and the
// device's reads run on that loop too; otherwise on a thread of its own. One
// stack exists per process at a time.
Result<std::unique_ptr<Stack>> NewStack(const StackConfig& config, Executor handler_ex);
// The same on a device the caller made (tests use a fake one).
Result<std::unique_ptr<Stack>> NewStackOnDevice(const StackConfig& config,
                                                iobased::TUNDevicePtr device,
                                                std::string device_name, Executor handler_ex);

// Wraps a device into the link endpoint (no link header on this platform).
Result<std::unique_ptr<Endpoint>> NewLinkEndpoint(iobased::TUNDevicePtr device, uint32_t mtu);

}  // namespace zv::ipstack
