// Linux TUN device: /dev/net/tun without the packet-information prefix, so one
// read or write moves exactly one IP packet. Reads wait in poll() on the device
// and on an eventfd that Close signals, so a blocked read wakes up at Close.
#include <errno.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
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

class TUNDeviceLinux final : public TUNDevice {
 public:
  TUNDeviceLinux(int fd, int wake) : fd_(fd), wake_(wake) {}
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

  Result<std::size_t> Read(std::span<uint8_t> buf) override {
    std::lock_guard lk(rMutex_);
    for (;;) {
      if (closed_.load(std::memory_order_acquire)) return Err(ClosedError());
      ssize_t n = ::read(fd_, buf.data(), buf.size());
      if (n >= 0) return std::size_t(n);
      int err = errno;
      if (err == EINTR) continue;
      if (err != EAGAIN) return Err(Errno("read tun", err));
      pollfd p[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
      if (::poll(p, 2, -1) < 0 && errno != EINTR) return Err(Errno("poll tun", errno));
      if (p[0].revents & (POLLERR | POLLNVAL)) return Err("read tun: device error");
    }
  }

  Result<std::size_t> Write(std::span<const uint8_t> buf) override {
    std::lock_guard lk(wMutex_);
    if (closed_.load(std::memory_order_acquire)) return Err(ClosedError());
    for (;;) {
      ssize_t n = ::write(fd_, buf.data(), buf.size());
      if (n >= 0) return buf.size();
      int err = errno;
      if (err == EINTR) continue;
      // No room in the kernel for it: the packet is lost, as on a full ring.
      if (err == EAGAIN || err == ENOBUFS) return buf.size();
      return Err(Errno("write tun", err));
    }
  }

 private:
  int fd_;
  int wake_;
  std::atomic<bool> closed_{false};
  std::mutex rMutex_;
  std::mutex wMutex_;
};

Result<CreatedTun> Wrap(int fd, std::string name) {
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
  return CreatedTun{std::make_shared<TUNDeviceLinux>(fd, wake), std::move(name)};
}

}  // namespace

Result<CreatedTun> CreateTunDevice(std::string_view name) {
  if (name.empty() || name.size() >= IFNAMSIZ)
    return Err("invalid TUN device name: " + std::string(name));
  int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (fd < 0) return Err(Errno("open /dev/net/tun", errno));
  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::memcpy(ifr.ifr_name, name.data(), name.size());
  if (::ioctl(fd, TUNSETIFF, &ifr) < 0) {
    int err = errno;
    ::close(fd);
    return Err(Errno("create TUN device " + std::string(name), err));
  }
  std::string actual(ifr.ifr_name);
  if (auto r = ConfigureInterface(actual); !r) {
    ::close(fd);
    return Err(r.error());
  }
  return Wrap(fd, std::move(actual));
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
  return Wrap(fd, std::move(name));
}

}  // namespace zv::iobased
