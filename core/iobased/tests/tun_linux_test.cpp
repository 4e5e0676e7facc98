// Real TUN devices in the test's own network namespace (run under scripts/netns-run).
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <thread>

#include "iobased/tun_device.h"

namespace zv::iobased {
namespace {

// The stream extraction stops at whitespace, so the newline sysfs puts after a value never reaches
// the comparisons. An attribute that cannot be opened gives an empty string.
std::string ReadSys(const std::string& name, const char* attr) {
  std::ifstream f("/sys/class/net/" + name + "/" + attr);
  std::string v;
  f >> v;
  return v;
}

// A failed ASSERT returns from this helper only; the caller runs on, with the test already marked
// as failed.
void Sh(const std::string& cmd) { ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd; }

// Ones' complement sum over big-endian 16-bit words, with an odd last byte taken as the high half
// of a word. Carries are folded back in: 0x1fffe becomes 0xfffe + 1 = 0xffff, which returns 0.
// Data that already contains its correct checksum therefore gives 0, which the read test relies
// on.
uint16_t Checksum(const uint8_t* p, std::size_t n) {
  uint32_t sum = 0;
  for (std::size_t i = 0; i + 1 < n; i += 2) sum += (p[i] << 8) | p[i + 1];
  if (n & 1) sum += p[n - 1] << 8;
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return uint16_t(~sum);
}

// An IPv4/UDP packet (UDP checksum 0: none).
std::vector<uint8_t> UdpPacket(const char* src, uint16_t sport, const char* dst, uint16_t dport,
                               std::string_view payload) {
  // 20 bytes of IPv4 header plus 8 of UDP. The vector starts zeroed, so fields not set below stay
  // 0, including the header checksum field, which must be 0 while the sum is taken.
  std::vector<uint8_t> p(28 + payload.size());
  p[0] = 0x45;
  p[2] = uint8_t(p.size() >> 8);
  p[3] = uint8_t(p.size());
  p[8] = 64;
  p[9] = 17;
  inet_pton(AF_INET, src, &p[12]);
  inet_pton(AF_INET, dst, &p[16]);
  // Taken only once every other header field is in place, and over the 20 header bytes alone; the
  // kernel drops a packet whose header sum is wrong.
  uint16_t c = Checksum(p.data(), 20);
  p[10] = uint8_t(c >> 8);
  p[11] = uint8_t(c);
  p[20] = uint8_t(sport >> 8);
  p[21] = uint8_t(sport);
  p[22] = uint8_t(dport >> 8);
  p[23] = uint8_t(dport);
  // The UDP length counts its own 8-byte header: for "reply" it is 13, and the IP total length is
  // 33.
  p[24] = uint8_t((8 + payload.size()) >> 8);
  p[25] = uint8_t(8 + payload.size());
  std::memcpy(&p[28], payload.data(), payload.size());
  return p;
}

class TunLinuxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto t = CreateTunDevice("zvtun0");
    ASSERT_TRUE(t) << t.error().msg;
    tun_ = *t;
    Sh("ip addr add 10.9.0.1/24 dev zvtun0");
  }
  void TearDown() override {
    // TearDown runs even when SetUp failed, and then there may be no device to close.
    if (tun_.device) tun_.device->Close();
  }
  CreatedTun tun_;
};

TEST_F(TunLinuxTest, CreatedUpWithMtuAndLongQueue) {
  EXPECT_EQ(tun_.name, "zvtun0");
  EXPECT_EQ(ReadSys("zvtun0", "mtu"), "1500");
  EXPECT_EQ(ReadSys("zvtun0", "tx_queue_len"), "10000");
  // sysfs prints the flags in hexadecimal with a 0x prefix, which stoul accepts in base 16.
  auto flags = std::stoul(ReadSys("zvtun0", "flags"), nullptr, 16);
  EXPECT_TRUE(flags & IFF_UP);
}

TEST_F(TunLinuxTest, ReadReturnsOneWholePacketWithoutPrefix) {
  int s = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(4000);
  inet_pton(AF_INET, "10.9.0.2", &to.sin_addr);
  const std::string payload = "hello through the tun";
  ASSERT_EQ(
      ::sendto(s, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
      ssize_t(payload.size()));
  ::close(s);
  // The kernel may also send other packets (e.g. router solicitations are IPv6 and off here);
  // read until our datagram shows up, a bounded number of times.
  std::vector<uint8_t> buf(2048);
  bool seen = false;
  for (int i = 0; i < 10 && !seen; ++i) {
    auto n = tun_.device->Read(buf);
    ASSERT_TRUE(n) << n.error().msg;
    // The length check keeps the fixed offsets below inside the packet. Finding 0x45 at offset 0
    // also shows that nothing precedes the IP header.
    if (*n >= 28 && buf[0] == 0x45 && buf[9] == 17) {
      EXPECT_EQ(*n, 28 + payload.size());
      EXPECT_EQ(std::string(reinterpret_cast<char*>(&buf[28]), payload.size()), payload);
      // The device offloads checksums, yet a plain read gets a whole one: the
      // sum over pseudo header and datagram, checksum included, folds to zero.
      std::vector<uint8_t> pseudo(buf.begin() + 12, buf.begin() + 20);
      // Completes the pseudo header after the two addresses: a zero byte, protocol 17 and the UDP
      // length. It is 12 bytes long, so the datagram's 16-bit words stay aligned for the sum.
      pseudo.insert(pseudo.end(), {0, 17, buf[24], buf[25]});
      pseudo.insert(pseudo.end(), buf.begin() + 20, buf.begin() + long(*n));
      // In IPv4 a UDP checksum of 0 means none was computed.
      EXPECT_NE(buf[26] | buf[27], 0);
      EXPECT_EQ(Checksum(pseudo.data(), pseudo.size()), 0);
      seen = true;
    }
  }
  EXPECT_TRUE(seen);
}

TEST_F(TunLinuxTest, WriteDeliversOnePacketToTheMachine) {
  int s = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in me{};
  me.sin_family = AF_INET;
  me.sin_port = htons(4001);
  inet_pton(AF_INET, "10.9.0.1", &me.sin_addr);
  // Bound before the write, because a datagram for a port without a socket is discarded.
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&me), sizeof me), 0);
  // Turns a lost packet into a failed receive after 5 seconds instead of a hang.
  timeval tv{5, 0};
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  auto pkt = UdpPacket("10.9.0.2", 5555, "10.9.0.1", 4001, "reply");
  auto n = tun_.device->Write(pkt);
  ASSERT_TRUE(n) << n.error().msg;
  EXPECT_EQ(*n, pkt.size());
  char got[64];
  sockaddr_in from{};
  socklen_t fl = sizeof from;
  ssize_t r = ::recvfrom(s, got, sizeof got, 0, reinterpret_cast<sockaddr*>(&from), &fl);
  ::close(s);
  ASSERT_EQ(r, 5);
  EXPECT_EQ(std::string(got, 5), "reply");
  EXPECT_EQ(ntohs(from.sin_port), 5555);
}

TEST_F(TunLinuxTest, CloseWakesABlockedReadAndIsIdempotent) {
  auto dev = tun_.device;
  auto pending = std::async(std::launch::async, [dev] {
    std::vector<uint8_t> buf(2048);
    // Nothing is routed to the device, so this blocks until Close.
    for (;;) {
      // Stray packets just go round the loop again; only an error ends it, and that error is the
      // future's value.
      auto n = dev->Read(buf);
      if (!n) return n.error();
    }
  });
  // Still pending after 200 ms, so the reader has not ended by itself before Close.
  EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  EXPECT_TRUE(dev->Close());
  ASSERT_EQ(pending.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(pending.get().kind, Errc::kClosed);
  EXPECT_TRUE(dev->Close());
  std::vector<uint8_t> buf(64);
  auto again = dev->Read(buf);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, Errc::kClosed);
  EXPECT_FALSE(dev->Write(buf));
}

TEST(TunLinuxFd, AdoptsADescriptorAndRejectsOthers) {
  int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::strcpy(ifr.ifr_name, "zvfd0");
  ASSERT_EQ(::ioctl(fd, TUNSETIFF, &ifr), 0);
  // From here the device owns the descriptor, so the test closes the device and not fd.
  auto t = NewTunDeviceFromFd(fd);
  ASSERT_TRUE(t) << t.error().msg;
  EXPECT_EQ(t->name, "zvfd0");
  EXPECT_EQ(ReadSys("zvfd0", "tx_queue_len"), "10000");
  t->device->Close();

  // A descriptor opened with virtio headers: they are honoured, so a written
  // packet still reaches the machine whole.
  fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ifreq vr{};
  // With this flag every packet on the descriptor is preceded by a virtio header. A write without
  // one would have its first IP bytes taken for that header.
  vr.ifr_flags = IFF_TUN | IFF_NO_PI | IFF_VNET_HDR;
  std::strcpy(vr.ifr_name, "zvfd1");
  ASSERT_EQ(::ioctl(fd, TUNSETIFF, &vr), 0);
  auto v = NewTunDeviceFromFd(fd);
  ASSERT_TRUE(v) << v.error().msg;
  EXPECT_TRUE(v->device->Offloads());
  Sh("ip link set zvfd1 up && ip addr add 10.9.1.1/24 dev zvfd1");
  int s = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in me{};
  me.sin_family = AF_INET;
  me.sin_port = htons(4002);
  inet_pton(AF_INET, "10.9.1.1", &me.sin_addr);
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&me), sizeof me), 0);
  timeval tv{5, 0};
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  auto pkt = UdpPacket("10.9.1.2", 5556, "10.9.1.1", 4002, "framed");
  ASSERT_TRUE(v->device->Write(pkt));
  char got[64];
  ssize_t r = ::recv(s, got, sizeof got, 0);
  ::close(s);
  // A timed-out receive returns -1, which as a size would be enormous; it is mapped to an empty
  // string, so the comparison fails cleanly.
  EXPECT_EQ(std::string(got, r > 0 ? std::size_t(r) : 0), "framed");
  v->device->Close();

  int not_tun = ::socket(AF_INET, SOCK_DGRAM, 0);
  // A valid descriptor that is not a TUN one; after the refusal the test closes it itself.
  EXPECT_FALSE(NewTunDeviceFromFd(not_tun));
  ::close(not_tun);
  EXPECT_FALSE(NewTunDeviceFromFd(0));
}

TEST(TunLinuxName, RejectsBadNames) {
  EXPECT_FALSE(CreateTunDevice(""));
  // Linux interface names hold at most 15 characters plus the terminator; this one has 30.
  EXPECT_FALSE(CreateTunDevice("a-name-much-too-long-for-linux"));
}

}  // namespace
}  // namespace zv::iobased
