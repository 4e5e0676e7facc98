// Linux TUN device: /dev/net/tun without the packet-information prefix, so one
// read or write moves exactly one IP packet. Reads wait in poll() on the device
// and on an eventfd that Close signals, so a blocked read wakes up at Close.
//
// A device we create also gets virtio headers and TCP segmentation and checksum
// offload: every packet then crosses with a small header of offload facts, and
// a bulk transfer moves in segments of up to 64 KiB that the kernel treats as
// one unit on the local machine. That cuts the per-packet system calls, kernel
// work and wake-ups that otherwise bound the adapter's throughput.
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>

#include "iobased/tun_device.h"
#include "log/log.h"

namespace zv::iobased {
namespace {

std::string Errno(std::string_view what, int err) {
  return std::string(what) + ": " + std::strerror(err);
}

// Interface settings go through an ordinary socket's ioctls.
Result<void> SetIfReq(unsigned long req, ifreq& ifr, std::string_view what) {
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return Err(Errno(what, errno));
  int rc = ::ioctl(s, req, &ifr);
  int err = errno;
  ::close(s);
  if (rc < 0) return Err(Errno(what, err));
  return {};
}

Result<void> ConfigureInterface(const std::string& name) {
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
  ifr.ifr_mtu = int(kDeviceMTU);
  if (auto r = SetIfReq(SIOCSIFMTU, ifr, "set MTU"); !r) return r;
  ifr.ifr_qlen = kTxQueueLen;
  if (auto r = SetIfReq(SIOCSIFTXQLEN, ifr, "set txqueuelen"); !r) return r;
  // Up like a freshly created Windows adapter; addresses and routes are the wrapper's.
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return Err(Errno("socket", errno));
  ifreq fl{};
  std::strncpy(fl.ifr_name, name.c_str(), IFNAMSIZ - 1);
  int rc = ::ioctl(s, SIOCGIFFLAGS, &fl);
  if (rc == 0) {
    fl.ifr_flags |= IFF_UP;
    rc = ::ioctl(s, SIOCSIFFLAGS, &fl);
  }
  int err = errno;
  ::close(s);
  if (rc < 0) return Err(Errno("set link up", err));
  return {};
}

// The virtio header the kernel puts before each packet (its <linux/virtio_net.h>
// does not compile as C++), in the device's native byte order.
struct VnetHeader {
  uint8_t flags;
  uint8_t gso_type;
  uint16_t hdr_len;
  uint16_t gso_size;
  uint16_t csum_start;
  uint16_t csum_offset;
};
static_assert(sizeof(VnetHeader) == 10);
constexpr uint8_t kVnetNeedsCsum = 1;
constexpr uint8_t kVnetDataValid = 2;
constexpr uint8_t kVnetGsoTcpV4 = 1;
constexpr uint8_t kVnetGsoEcn = 0x80;

// The ones' complement sum of bytes, not yet folded.
uint32_t SumBytes(const uint8_t* p, std::size_t n, uint32_t sum) {
  for (std::size_t i = 0; i + 1 < n; i += 2) sum += uint32_t(p[i] << 8 | p[i + 1]);
  if (n & 1) sum += uint32_t(p[n - 1] << 8);
  return sum;
}

class TUNDeviceLinux final : public TUNDevice {
 public:
  // vnet_len: size of the virtio header before each packet (0: none).
  TUNDeviceLinux(int fd, int wake, int vnet_len) : fd_(fd), wake_(wake), vnet_len_(vnet_len) {}
  ~TUNDeviceLinux() override { Close(); }

  Result<void> Close() override {
    if (closed_.exchange(true)) return {};
    uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
    // Wait for a read or write in progress to return before the descriptor goes.
    std::scoped_lock lk(rMutex_, wMutex_);
    ::close(fd_);
    ::close(wake_);
    fd_ = wake_ = -1;
    return {};
  }

  bool Offloads() const override { return vnet_len_ > 0; }

  Result<std::size_t> Read(std::span<uint8_t> buf) override {
    PacketMeta meta;
    auto n = ReadPacket(buf, meta);
    // A plain reader gets a packet whose checksum is whole.
    if (n && meta.needs_csum) FinishChecksum(buf.first(*n), meta);
    return n;
  }

  Result<std::size_t> ReadPacket(std::span<uint8_t> buf, PacketMeta& meta) override {
    std::lock_guard lk(rMutex_);
    for (;;) {
      auto n = readOnce(buf, meta);
      if (!n) return Err(n.error());
      if (*n) return **n;
      pollfd p[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
      if (::poll(p, 2, -1) < 0 && errno != EINTR) return Err(Errno("poll tun", errno));
      if (p[0].revents & (POLLERR | POLLNVAL)) return Err("read tun: device error");
    }
  }

  int ReadinessHandle() const override { return fd_; }

  Result<std::optional<std::size_t>> TryReadPacket(std::span<uint8_t> buf,
                                                   PacketMeta& meta) override {
    std::lock_guard lk(rMutex_);
    return readOnce(buf, meta);
  }

  Result<std::size_t> Write(std::span<const uint8_t> buf) override {
    return WritePacket(buf, PacketMeta{});
  }

  Result<std::size_t> WritePacket(std::span<const uint8_t> pkt, const PacketMeta& meta) override {
    const std::span<const uint8_t> one[1] = {pkt};
    return WritePacketParts(one, meta);
  }

  Result<std::size_t> WritePacketParts(std::span<const std::span<const uint8_t>> parts,
                                       const PacketMeta& meta) override {
    constexpr std::size_t kMaxParts = 64;
    if (parts.size() > kMaxParts) return TUNDevice::WritePacketParts(parts, meta);
    std::size_t total = 0;
    for (auto part : parts) total += part.size();
    std::lock_guard lk(wMutex_);
    if (closed_.load(std::memory_order_acquire)) return Err(ClosedError());
    uint8_t head[32] = {};
    iovec iov[kMaxParts + 1];
    std::size_t n_iov = 0;
    if (vnet_len_ > 0) {
      VnetHeader hdr{};
      if (meta.needs_csum) {
        hdr.flags = kVnetNeedsCsum;
        hdr.csum_start = meta.csum_start;
        hdr.csum_offset = meta.csum_offset;
      }
      // The segment's header length, for a packet to be cut (its first part holds the headers).
      const auto first = parts.empty() ? std::span<const uint8_t>() : parts[0];
      if (meta.gso_size > 0 && first.size() >= 40 && (first[0] >> 4) == 4 &&
          first[9] == IPPROTO_TCP) {
        std::size_t ihl = std::size_t(first[0] & 0x0f) * 4;
        if (first.size() >= ihl + 20) {
          std::size_t hl = ihl + std::size_t(first[ihl + 12] >> 4) * 4;
          if (total > hl + meta.gso_size) {
            hdr.gso_type = kVnetGsoTcpV4;
            hdr.gso_size = meta.gso_size;
            hdr.hdr_len = uint16_t(hl);
          }
        }
      }
      std::memcpy(head, &hdr, std::min<std::size_t>(sizeof hdr, std::size_t(vnet_len_)));
      iov[n_iov++] = {head, std::size_t(vnet_len_)};
    }
    for (auto part : parts)
      if (!part.empty()) iov[n_iov++] = {const_cast<uint8_t*>(part.data()), part.size()};
    for (;;) {
      ssize_t n = ::writev(fd_, iov, int(n_iov));
      if (n >= 0) return total;
      int err = errno;
      if (err == EINTR) continue;
      // No room in the kernel for it: the packet is lost, as on a full ring.
      if (err == EAGAIN || err == ENOBUFS) return total;
      return Err(Errno("write tun", err));
    }
  }

 private:
  // One read without waiting (rMutex_ held): nullopt when nothing waits.
  Result<std::optional<std::size_t>> readOnce(std::span<uint8_t> buf, PacketMeta& meta) {
    meta = {};
    VnetHeader hdr{};
    for (;;) {
      if (closed_.load(std::memory_order_acquire)) return Err(ClosedError());
      ssize_t n;
      if (vnet_len_ == 0) {
        n = ::read(fd_, buf.data(), buf.size());
      } else {
        uint8_t head[32];
        iovec iov[2] = {{head, std::size_t(vnet_len_)}, {buf.data(), buf.size()}};
        n = ::readv(fd_, iov, 2);
        if (n >= 0) {
          if (n < vnet_len_) continue;  // not a packet
          std::memcpy(&hdr, head, std::min<std::size_t>(sizeof hdr, std::size_t(vnet_len_)));
          n -= vnet_len_;
          meta.needs_csum = hdr.flags & kVnetNeedsCsum;
          meta.csum_valid = hdr.flags & kVnetDataValid;
          meta.csum_start = hdr.csum_start;
          meta.csum_offset = hdr.csum_offset;
          if ((hdr.gso_type & ~kVnetGsoEcn) == kVnetGsoTcpV4)
            meta.gso_size = hdr.gso_size;
        }
      }
      if (n >= 0) return std::optional<std::size_t>(std::size_t(n));
      int err = errno;
      if (err == EINTR) continue;
      if (err == EAGAIN) return std::optional<std::size_t>();
      return Err(Errno("read tun", err));
    }
  }

  // Completes a partial transport checksum the way the kernel would.
  static void FinishChecksum(std::span<uint8_t> pkt, const PacketMeta& meta) {
    std::size_t at = std::size_t(meta.csum_start) + meta.csum_offset;
    if (meta.csum_start >= pkt.size() || at + 2 > pkt.size()) return;
    uint32_t sum = SumBytes(pkt.data() + meta.csum_start, pkt.size() - meta.csum_start, 0);
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    uint16_t c = uint16_t(~sum);
    pkt[at] = uint8_t(c >> 8);
    pkt[at + 1] = uint8_t(c);
  }

  int fd_;
  int wake_;
  const int vnet_len_;
  std::atomic<bool> closed_{false};
  std::mutex rMutex_;
  std::mutex wMutex_;
};

Result<CreatedTun> Wrap(int fd, std::string name, int vnet_len) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
    int err = errno;
    ::close(fd);
    return Err(Errno("set non-blocking", err));
  }
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    int err = errno;
    ::close(fd);
    return Err(Errno("eventfd", err));
  }
  return CreatedTun{std::make_shared<TUNDeviceLinux>(fd, wake, vnet_len), std::move(name)};
}

}  // namespace

Result<CreatedTun> CreateTunDevice(std::string_view name, bool offload) {
  if (name.empty() || name.size() >= IFNAMSIZ)
    return Err("invalid TUN device name: " + std::string(name));
  int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (fd < 0) return Err(Errno("open /dev/net/tun", errno));
  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI | (offload ? IFF_VNET_HDR : 0);
  std::memcpy(ifr.ifr_name, name.data(), name.size());
  if (::ioctl(fd, TUNSETIFF, &ifr) < 0) {
    int err = errno;
    ::close(fd);
    return Err(Errno("create TUN device " + std::string(name), err));
  }
  std::string actual(ifr.ifr_name);
  int vnet_len = 0;
  if (offload) {
    vnet_len = int(sizeof(VnetHeader));
    // Without these the headers still carry plain packets; the kernel then
    // just never hands over large segments.
    unsigned int features = TUN_F_CSUM | TUN_F_TSO4;
    if (::ioctl(fd, TUNSETVNETHDRSZ, &vnet_len) < 0 ||
        ::ioctl(fd, TUNSETOFFLOAD, features) < 0)
      zv::log::Info("TUN device {}: no segmentation offload: {}", actual, std::strerror(errno));
  }
  if (auto r = ConfigureInterface(actual); !r) {
    ::close(fd);
    return Err(r.error());
  }
  return Wrap(fd, std::move(actual), vnet_len);
}

Result<CreatedTun> NewTunDeviceFromFd(int fd) {
  if (fd <= 0) return Err("invalid TUN descriptor");
  ifreq ifr{};
  if (::ioctl(fd, TUNGETIFF, &ifr) < 0) return Err(Errno("not a TUN descriptor", errno));
  if ((ifr.ifr_flags & IFF_TUN) == 0 || (ifr.ifr_flags & IFF_NO_PI) == 0)
    return Err("TUN descriptor must be a TUN device without packet information");
  std::string name(ifr.ifr_name);
  // The parent chose the MTU; only the transmit queue is raised.
  ifreq q{};
  std::strncpy(q.ifr_name, name.c_str(), IFNAMSIZ - 1);
  q.ifr_qlen = kTxQueueLen;
  if (auto r = SetIfReq(SIOCSIFTXQLEN, q, "set txqueuelen"); !r)
    zv::log::Warn("TUN device {}: {}", name, r.error().msg);
  // A parent that asked for virtio headers gets them honoured, as they are.
  int vnet_len = 0;
  if (ifr.ifr_flags & IFF_VNET_HDR) {
    if (::ioctl(fd, TUNGETVNETHDRSZ, &vnet_len) < 0 || vnet_len < int(sizeof(VnetHeader)) ||
        vnet_len > 32)
      return Err("TUN descriptor has an unusable virtio header size");
  }
  return Wrap(fd, std::move(name), vnet_len);
}

}  // namespace zv::iobased
