#pragma once
// The core's view of the virtual network adapter: every Read returns one whole
// IP packet the machine sent into the adapter, every Write hands one whole IP
// packet back to the machine. One implementation per platform, chosen by the
// build (tun_linux.cpp, tun_windows.cpp).
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace zv::iobased {

// The adapter name on Windows, and the default name of the device elsewhere.
inline constexpr std::string_view wintunDeviceName = "wintun";
// The MTU the adapter is created with; the tunnel's configured MTU is applied
// by the link endpoint, not here.
inline constexpr uint32_t kDeviceMTU = 1500;
// The kernel transmit queue of the device on Linux: the default (500) drops
// packets when many connections open at once.
inline constexpr int kTxQueueLen = 10000;

// What travels with a packet on a device that offloads work to the kernel
// (Linux devices with virtio headers): large TCP segments that the kernel cuts
// into MTU-sized ones only where it has to, and transport checksums left for the
// kernel to finish or already vouched for by it.
struct PacketMeta {
  // > 0: a TCP segment longer than the MTU, to be cut into segments of this many payload bytes.
  uint16_t gso_size = 0;
  // The transport checksum holds only the pseudo-header sum; the sum over the
  // bytes from csum_start goes at csum_start + csum_offset.
  bool needs_csum = false;
  uint16_t csum_start = 0;
  uint16_t csum_offset = 0;
  // Inbound: the kernel checked (or made) the transport checksum.
  bool csum_valid = false;
};

// The largest packet an offloading device hands over or takes (an IPv4 packet's limit).
inline constexpr std::size_t kMaxOffloadPacket = 65535;

class TUNDevice {
 public:
  virtual ~TUNDevice() = default;
  // Closes the device; wakes a Read blocked on it. Idempotent; always succeeds.
  virtual Result<void> Close() = 0;
  // Blocks until one packet is available and copies it to the start of buf
  // (truncated to buf's size); returns its length. Fails with kClosed once the
  // device is closed, including for a read blocked at that moment.
  virtual Result<std::size_t> Read(std::span<uint8_t> buf) = 0;
  // Sends buf as one packet and returns its length. A packet the device has no
  // room for is dropped and still reported as sent.
  virtual Result<std::size_t> Write(std::span<const uint8_t> buf) = 0;

  // Offloading devices: reads may return TCP segments up to kMaxOffloadPacket
  // bytes with partial checksums (ReadPacket says so in meta), and writes take
  // such segments (WritePacket). Plain Read and Write still move complete
  // packets with valid checksums.
  virtual bool Offloads() const { return false; }
  virtual Result<std::size_t> ReadPacket(std::span<uint8_t> buf, PacketMeta& meta) {
    meta = {};
    return Read(buf);
  }
  virtual Result<std::size_t> WritePacket(std::span<const uint8_t> pkt, const PacketMeta&) {
    return Write(pkt);
  }
  // A descriptor that turns readable whenever a packet waits, for a caller that
  // reads from its own event loop with TryReadPacket instead of blocking a
  // thread in Read (-1: the device has none). It stays the device's; it is
  // closed by Close.
  virtual int ReadinessHandle() const { return -1; }
  // ReadPacket without waiting: nullopt when no packet waits now.
  virtual Result<std::optional<std::size_t>> TryReadPacket(std::span<uint8_t>, PacketMeta&) {
    return Err("this device is read by a blocking thread only");
  }
  // One packet given in consecutive parts (a chain of stack buffers), written
  // without first copying it into one piece where the device can.
  virtual Result<std::size_t> WritePacketParts(std::span<const std::span<const uint8_t>> parts,
                                               const PacketMeta& meta) {
    std::vector<uint8_t> flat;
    for (auto part : parts) flat.insert(flat.end(), part.begin(), part.end());
    return WritePacket(flat, meta);
  }
};

using TUNDevicePtr = std::shared_ptr<TUNDevice>;

struct CreatedTun {
  TUNDevicePtr device;
  std::string name;  // the adapter's name, used by the system network commands
};

// Creates the adapter. On Windows its name is always "wintun" (the argument is
// ignored); on Linux a TUN interface of that name is created (or opened when it
// exists), brought up with MTU 1500 and a long transmit queue, and, with
// offload, with virtio headers, TCP segmentation and checksum offload, so that
// a bulk TCP transfer crosses the device in 64 KiB pieces instead of MTU-sized
// packets. Without the kernel's support for that the device is plain.
Result<CreatedTun> CreateTunDevice(std::string_view name = wintunDeviceName, bool offload = true);

// Adopts a TUN descriptor handed over by a parent process (ownership passes to
// the device). Fails with "not implemented" where the platform cannot do it.
Result<CreatedTun> NewTunDeviceFromFd(int fd);

}  // namespace zv::iobased
