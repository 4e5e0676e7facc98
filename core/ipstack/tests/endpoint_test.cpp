// The link endpoint and the stack's packet handling on an in-memory device.
#include "ipstack/endpoint.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "ipstack/stack.h"
#include "ipstack/tests/fake_tun_device.h"
#include "log/log.h"
#include "util/runtime.h"

namespace zv::ipstack {
namespace {

using namespace std::chrono_literals;
using testing::FakeTunDevice;

// Records what the endpoint delivers.
class Recorder : public NetworkDispatcher {
 public:
  void DeliverNetworkPacket(uint16_t protocol, PacketPtr pkt) override {
    auto d = pkt->Data();
    std::lock_guard lk(mu_);
    got_.push_back({protocol, std::vector<uint8_t>(d.begin(), d.end())});
    cv_.notify_all();
  }
  std::vector<std::pair<uint16_t, std::vector<uint8_t>>> Wait(std::size_t n) {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, 5s, [&] { return got_.size() >= n; });
    return got_;
  }
  std::size_t Count() {
    std::lock_guard lk(mu_);
    return got_.size();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<uint16_t, std::vector<uint8_t>>> got_;
};

std::vector<uint8_t> Bytes(std::size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = uint8_t(seed + i);
  return v;
}

PacketPtr Packet(Endpoint& ep, const std::vector<uint8_t>& bytes) {
  auto p = ep.NewPacket(bytes.size());
  std::memcpy(p->Data().data(), bytes.data(), bytes.size());
  return p;
}

TEST(Endpoint, DropsEmptyAndOversizedReadsAndDeliversTheRestAsIPv4) {
  auto dev = std::make_shared<FakeTunDevice>();
  Endpoint ep(dev, 1500, 0);
  Recorder rec;
  ep.Attach(&rec);
  dev->Push({});                      // a zero-length read
  dev->Push(Bytes(2000, 1), 2000);    // a device reporting more than the MTU
  auto good = Bytes(1500, 7);         // exactly the MTU
  dev->Push(good);
  auto got = rec.Wait(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].first, kIPv4ProtocolNumber);
  EXPECT_EQ(got[0].second, good);
  ep.Attach(nullptr);
}

TEST(Endpoint, OffsetIsStrippedInboundAndPrefixedOutbound) {
  struct Case {
    int offset;
    std::vector<uint8_t> prefix;
  };
  for (const auto& c : {Case{0, {}}, Case{4, {0, 0, 0, 2}}}) {
    auto dev = std::make_shared<FakeTunDevice>();
    Endpoint ep(dev, 1500, c.offset);
    Recorder rec;
    ep.Attach(&rec);
    auto pkt = Bytes(100, 3);
    std::vector<uint8_t> framed = c.prefix;
    framed.insert(framed.end(), pkt.begin(), pkt.end());
    dev->Push(framed);
    auto got = rec.Wait(1);
    ASSERT_EQ(got.size(), 1u) << "offset " << c.offset;
    EXPECT_EQ(got[0].second, pkt) << "offset " << c.offset;

    ASSERT_TRUE(ep.WritePacket(Packet(ep, pkt)));
    auto written = dev->WaitWritten(1, 5s);
    ASSERT_EQ(written.size(), 1u);
    EXPECT_EQ(written[0], framed) << "offset " << c.offset;
  }
}

TEST(Endpoint, ClosingTheDeviceEndsBothLoops) {
  auto dev = std::make_shared<FakeTunDevice>();
  Endpoint ep(dev, 1500, 0);
  Recorder rec;
  ep.Attach(&rec);
  EXPECT_EQ(ep.LiveLoops(), 2);
  ep.Wait();  // closes the device under the blocked read
  auto ended = std::async(std::launch::async, [&] { ep.WaitLoops(); });
  ASSERT_EQ(ended.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(ep.LiveLoops(), 0);
  EXPECT_GE(dev->Closes(), 1);
}

TEST(Endpoint, ReattachingRecordsTheDispatcherWithoutNewLoops) {
  zv::log::Capture logs;
  auto dev = std::make_shared<FakeTunDevice>();
  Endpoint ep(dev, 1500, 0);
  Recorder first, second;
  ep.Attach(&first);
  EXPECT_TRUE(ep.IsAttached());
  ep.Attach(nullptr);
  EXPECT_FALSE(ep.IsAttached());
  dev->Push(Bytes(60, 1));
  // Detached: the packet is read and dropped with a log line.
  for (int i = 0; i < 500 && !logs.Contains("e is not attached"); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(logs.Contains("e is not attached"));
  ep.Attach(&second);
  EXPECT_EQ(ep.LiveLoops(), 2);
  dev->Push(Bytes(60, 2));
  auto got = second.Wait(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].second, Bytes(60, 2));
  EXPECT_EQ(first.Count(), 0u);
}

TEST(Endpoint, FullQueueDropsInsteadOfBlockingTheStack) {
  auto dev = std::make_shared<FakeTunDevice>();
  Endpoint ep(dev, 1500, 0);
  Recorder rec;
  ep.Attach(&rec);
  dev->HoldWrites();
  // The first packet is taken by the outbound loop and waits inside Write.
  ASSERT_TRUE(ep.WritePacket(Packet(ep, Bytes(40, 0))));
  for (int i = 0; i < 500 && dev->WritesStarted() == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(dev->WritesStarted(), 1u);

  std::vector<PacketPtr> batch;
  for (std::size_t i = 0; i < Endpoint::defaultOutQueueLen; ++i) batch.push_back(Packet(ep, Bytes(40, uint8_t(i))));
  auto n = ep.WritePackets(batch);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, Endpoint::defaultOutQueueLen);
  EXPECT_EQ(ep.QueuedPackets(), Endpoint::defaultOutQueueLen);

  std::vector<PacketPtr> extra;
  extra.push_back(Packet(ep, Bytes(40, 9)));
  extra.push_back(Packet(ep, Bytes(40, 10)));
  auto more = ep.WritePackets(extra);  // returns at once
  ASSERT_TRUE(more);
  EXPECT_EQ(*more, 0u);
  EXPECT_EQ(ep.QueuedPackets(), Endpoint::defaultOutQueueLen);

  dev->Release();
  auto written = dev->WaitWritten(1 + Endpoint::defaultOutQueueLen, 10s);
  EXPECT_EQ(written.size(), 1 + Endpoint::defaultOutQueueLen);
}

TEST(Endpoint, ClosedQueueRefusesAndDropsWhatIsLeft) {
  auto dev = std::make_shared<FakeTunDevice>();
  Endpoint ep(dev, 1500, 0);
  Recorder rec;
  ep.Attach(&rec);
  dev->HoldWrites();
  ASSERT_TRUE(ep.WritePacket(Packet(ep, Bytes(40, 0))));
  for (int i = 0; i < 500 && dev->WritesStarted() == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(ep.WritePacket(Packet(ep, Bytes(40, 1))));
  ep.Close();
  EXPECT_EQ(ep.QueuedPackets(), 0u);
  auto r = ep.WritePacket(Packet(ep, Bytes(40, 2)));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Errc::kClosed);
  dev->Release();
}

TEST(LinkEndpoint, RejectsZeroMtuAndMissingDevice) {
  auto zero = NewLinkEndpoint(std::make_shared<FakeTunDevice>(), 0);
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().msg, "MTU size is zero");
  auto none = NewLinkEndpoint(nullptr, 1500);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().msg, "RW interface is nil");
  auto ok = NewLinkEndpoint(std::make_shared<FakeTunDevice>(), 1400);
  ASSERT_TRUE(ok);
  EXPECT_EQ((*ok)->MTU(), 1400u);
  EXPECT_EQ((*ok)->MaxHeaderLength(), 0);
  EXPECT_EQ((*ok)->GSOMaxSize(), 32768u);
}

// ---- the stack on the fake device ----

uint16_t Sum(const uint8_t* p, std::size_t n, uint32_t sum = 0) {
  for (std::size_t i = 0; i + 1 < n; i += 2) sum += (p[i] << 8) | p[i + 1];
  if (n & 1) sum += p[n - 1] << 8;
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return uint16_t(~sum);
}

std::vector<uint8_t> EchoRequest(std::array<uint8_t, 4> src, std::array<uint8_t, 4> dst, uint16_t id) {
  std::vector<uint8_t> p(20 + 8 + 16);
  p[0] = 0x45;
  p[2] = uint8_t(p.size() >> 8);
  p[3] = uint8_t(p.size());
  p[8] = 64;
  p[9] = 1;
  std::copy(src.begin(), src.end(), p.begin() + 12);
  std::copy(dst.begin(), dst.end(), p.begin() + 16);
  uint16_t c = Sum(p.data(), 20);
  p[10] = uint8_t(c >> 8);
  p[11] = uint8_t(c);
  p[20] = 8;  // echo request
  p[24] = uint8_t(id >> 8);
  p[25] = uint8_t(id);
  for (int i = 0; i < 16; ++i) p[28 + i] = uint8_t(i);
  uint16_t ic = Sum(&p[20], p.size() - 20);
  p[22] = uint8_t(ic >> 8);
  p[23] = uint8_t(ic);
  return p;
}

TEST(StackOnFakeDevice, AnswersEchoForAnyAddressFromThatAddress) {
  zv::Runtime rt(1);
  auto dev = std::make_shared<FakeTunDevice>();
  auto st = NewStackOnDevice(StackConfig{}, dev, "fake0", rt.Exec());
  ASSERT_TRUE(st) << st.error().msg;
  EXPECT_EQ((*st)->MTU(), 1500u);  // MTU 0 means 1500
  EXPECT_EQ((*st)->DeviceName(), "fake0");
  dev->Push(EchoRequest({10, 0, 0, 2}, {203, 0, 113, 77}, 0x1234));
  auto out = dev->WaitWritten(1, 5s);
  ASSERT_EQ(out.size(), 1u);
  const auto& r = out[0];
  ASSERT_EQ(r.size(), 44u);
  EXPECT_EQ(r[9], 1);   // ICMP
  EXPECT_EQ(r[20], 0);  // echo reply
  EXPECT_EQ(std::vector<uint8_t>(r.begin() + 12, r.begin() + 16), (std::vector<uint8_t>{203, 0, 113, 77}));
  EXPECT_EQ(std::vector<uint8_t>(r.begin() + 16, r.begin() + 20), (std::vector<uint8_t>{10, 0, 0, 2}));
  EXPECT_EQ(Sum(r.data(), 20), 0);
  EXPECT_EQ(Sum(&r[20], r.size() - 20), 0);
  EXPECT_TRUE((*st)->Close());
  EXPECT_GE(dev->Closes(), 1);
  EXPECT_TRUE((*st)->Close());
}

TEST(StackOnFakeDevice, OneStackPerProcessAndReusableAfterClose) {
  zv::Runtime rt(1);
  auto a = NewStackOnDevice(StackConfig{}, std::make_shared<FakeTunDevice>(), "a", rt.Exec());
  ASSERT_TRUE(a);
  auto b = NewStackOnDevice(StackConfig{}, std::make_shared<FakeTunDevice>(), "b", rt.Exec());
  EXPECT_FALSE(b);
  (*a)->Close();
  StackConfig cfg;
  cfg.MTU = 9000;
  auto c = NewStackOnDevice(cfg, std::make_shared<FakeTunDevice>(), "c", rt.Exec());
  ASSERT_TRUE(c) << c.error().msg;
  EXPECT_EQ((*c)->MTU(), 9000u);
}

}  // namespace
}  // namespace zv::ipstack
