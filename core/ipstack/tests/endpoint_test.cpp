// The link endpoint and the stack's packet handling on an in-memory device.
#include "ipstack/endpoint.h"

#include <gtest/gtest.h>

#include <future>
#include <random>
#include <set>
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
  // Runs on the endpoint's thread while the test waits on its own, hence the lock. The bytes are
  // copied out so that the record does not depend on the packet.
  void DeliverNetworkPacket(uint16_t protocol, PacketPtr pkt) override {
    auto d = pkt->Data();
    std::lock_guard lk(mu_);
    got_.push_back({protocol, std::vector<uint8_t>(d.begin(), d.end())});
    cv_.notify_all();
  }
  // Gives up after five seconds and returns whatever has arrived, possibly fewer than n or more,
  // so callers check the size themselves.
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

// Counts up from seed and wraps at 256, so packets with different seeds differ in their first
// byte. Small seeds also keep the top four bits of that byte at zero, which does not read as IP
// version 6.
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

// The valid packet is pushed last: once it has arrived, a recorded count of one shows that the two
// before it were dropped and not merely late.
TEST(Endpoint, DropsEmptyAndOversizedReadsAndDeliversTheRestAsIPv4) {
  auto dev = std::make_shared<FakeTunDevice>();
  Endpoint ep(dev, 1500, 0);
  Recorder rec;
  ep.Attach(&rec);
  dev->Push({});                    // a zero-length read
  dev->Push(Bytes(2000, 1), 2000);  // a device reporting more than the MTU
  auto good = Bytes(1500, 7);       // exactly the MTU
  dev->Push(good);
  auto got = rec.Wait(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].first, kIPv4ProtocolNumber);
  EXPECT_EQ(got[0].second, good);
  // rec is declared after ep and so destroyed first; detaching keeps the endpoint from delivering
  // to it in between.
  ep.Attach(nullptr);
}

TEST(Endpoint, OffsetIsStrippedInboundAndPrefixedOutbound) {
  struct Case {
    int offset;
    std::vector<uint8_t> prefix;
  };
  // With offset 4 the 100-byte packet travels as a 104-byte frame. The same framed bytes are
  // expected back on the way out, so the endpoint has to write the prefix itself.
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
  // One loop reads the device and the other writes to it; Attach started both.
  EXPECT_EQ(ep.LiveLoops(), 2);
  ep.Wait();  // closes the device under the blocked read
  auto ended = std::async(std::launch::async, [&] { ep.WaitLoops(); });
  ASSERT_EQ(ended.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(ep.LiveLoops(), 0);
  EXPECT_GE(dev->Closes(), 1);
}

TEST(Endpoint, TakenOverReadsComeInBoundedTurnsAndEndWithTheDevice) {
  auto blocking = std::make_shared<FakeTunDevice>();
  Endpoint plain(blocking, 1500, 0);
  EXPECT_FALSE(plain.TakeOverReads());  // no readiness handle: the inbound loop reads

  auto dev = std::make_shared<FakeTunDevice>(true);
  Endpoint ep(dev, 1500, 0);
  // Has to come before Attach, which then leaves out the inbound loop and starts the outbound one
  // alone.
  ASSERT_TRUE(ep.TakeOverReads());
  Recorder rec;
  ep.Attach(&rec);
  EXPECT_EQ(ep.LiveLoops(), 1);  // the outbound loop only

  std::vector<PacketPtr> got;
  // With nothing waiting, the read returns at once instead of blocking.
  EXPECT_EQ(ep.ReadAvailable(got, 4), Endpoint::ReadState::kDrained);
  EXPECT_TRUE(got.empty());
  // A 40-byte header with 8 bytes of payload: next header 17 is UDP, the hop limit is 64, the
  // source is fd00::1 and the destination 2001::2.
  std::vector<uint8_t> v6(48);  // an IPv6 datagram: answered here, not handed on
  v6[0] = 0x60;
  v6[5] = 8;
  v6[6] = 17;
  v6[7] = 64;
  v6[8] = 0xfd;
  v6[23] = 1;
  v6[24] = 0x20;
  v6[25] = 0x01;
  v6[39] = 2;
  // Five entries of which three are to be handed on: the IPv6 datagram is answered and the empty
  // read skipped. The first turn may take two, so it must report that more wait; the second
  // empties the device and appends to the same vector.
  dev->PushBurst({Bytes(60, 1), v6, Bytes(60, 2), {}, Bytes(60, 3)});
  EXPECT_EQ(ep.ReadAvailable(got, 2), Endpoint::ReadState::kMore);
  EXPECT_EQ(ep.ReadAvailable(got, 10), Endpoint::ReadState::kDrained);
  ASSERT_EQ(got.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    auto d = got[i]->Data();
    EXPECT_EQ(std::vector<uint8_t>(d.begin(), d.end()), Bytes(60, uint8_t(i + 1)));
  }
  auto answered = dev->WaitWritten(1, 5s);
  ASSERT_EQ(answered.size(), 1u);
  // The version sits in the top four bits of the first byte, and byte 6 is the next header.
  EXPECT_EQ(answered[0][0] >> 4, 6);
  EXPECT_EQ(answered[0][6], 58);  // ICMPv6
  EXPECT_EQ(rec.Count(), 0u);     // nothing went to the dispatcher

  ep.Wait();  // closes the device
  // A closed device must be told apart from an empty one, or a caller would go on waiting for
  // readiness.
  EXPECT_EQ(ep.ReadAvailable(got, 4), Endpoint::ReadState::kEnded);
  auto ended = std::async(std::launch::async, [&] { ep.WaitLoops(); });
  ASSERT_EQ(ended.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(ep.LiveLoops(), 0);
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
  for (int i = 0; i < 500 && !logs.Contains("e is not attached"); ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(logs.Contains("e is not attached"));
  ep.Attach(&second);
  // Attaching again replaces the dispatcher while the two loops from the first Attach keep
  // running; a second pair would compete for the same device.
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
  // Waits until the loop has taken the packet out of the queue. Otherwise it might still occupy a
  // slot, and the counts below would be off by one.
  for (int i = 0; i < 500 && dev->WritesStarted() == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(dev->WritesStarted(), 1u);

  std::vector<PacketPtr> batch;
  for (std::size_t i = 0; i < Endpoint::defaultOutQueueLen; ++i)
    batch.push_back(Packet(ep, Bytes(40, uint8_t(i))));
  auto n = ep.WritePackets(batch);
  ASSERT_TRUE(n);
  // The queue is now exactly full, with one more packet held inside Write.
  EXPECT_EQ(*n, Endpoint::defaultOutQueueLen);
  EXPECT_EQ(ep.QueuedPackets(), Endpoint::defaultOutQueueLen);

  std::vector<PacketPtr> extra;
  extra.push_back(Packet(ep, Bytes(40, 9)));
  extra.push_back(Packet(ep, Bytes(40, 10)));
  auto more = ep.WritePackets(extra);  // returns at once
  ASSERT_TRUE(more);
  // A full queue is no error: the call succeeds and reports that none of the two packets was
  // taken.
  EXPECT_EQ(*more, 0u);
  EXPECT_EQ(ep.QueuedPackets(), Endpoint::defaultOutQueueLen);

  dev->Release();
  auto written = dev->WaitWritten(1 + Endpoint::defaultOutQueueLen, 10s);
  // The held packet plus the queued ones come out; the two extras are lost for good.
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
  // This packet stays in the queue because the outbound loop is still held in its first Write.
  // Close then has something left to drop.
  ASSERT_TRUE(ep.WritePacket(Packet(ep, Bytes(40, 1))));
  ep.Close();
  EXPECT_EQ(ep.QueuedPackets(), 0u);
  auto r = ep.WritePacket(Packet(ep, Bytes(40, 2)));
  // Unlike a full queue, which reports success with a count of zero, a closed one returns an
  // error.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Errc::kClosed);
  // The outbound loop cannot leave Write until the device lets it go.
  dev->Release();
}

// The messages are compared in full, so rewording them breaks this test. The last case shows that
// valid arguments pass and the MTU is taken over unchanged.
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
  // The Internet checksum: big-endian 16-bit words are added, an odd last byte counts as the high
  // half of a word, and carries are folded back in. A sum of 0x1fffe folds to 0xffff and returns
  // 0. Data that already contains its correct checksum gives 0, which the tests use to verify
  // replies.
  for (std::size_t i = 0; i + 1 < n; i += 2) sum += (p[i] << 8) | p[i + 1];
  if (n & 1) sum += p[n - 1] << 8;
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return uint16_t(~sum);
}

std::vector<uint8_t> EchoRequest(std::array<uint8_t, 4> src, std::array<uint8_t, 4> dst,
                                 uint16_t id) {
  // A 20-byte IPv4 header, an 8-byte ICMP header and 16 bytes of payload, 44 in all.
  std::vector<uint8_t> p(20 + 8 + 16);
  p[0] = 0x45;
  p[2] = uint8_t(p.size() >> 8);
  p[3] = uint8_t(p.size());
  p[8] = 64;
  p[9] = 1;
  std::copy(src.begin(), src.end(), p.begin() + 12);
  std::copy(dst.begin(), dst.end(), p.begin() + 16);
  // Computed while the checksum field is still zero, as it has to be, and stored afterwards.
  uint16_t c = Sum(p.data(), 20);
  p[10] = uint8_t(c >> 8);
  p[11] = uint8_t(c);
  p[20] = 8;  // echo request
  p[24] = uint8_t(id >> 8);
  p[25] = uint8_t(id);
  for (int i = 0; i < 16; ++i) p[28 + i] = uint8_t(i);
  // The ICMP checksum covers its own header and payload and, unlike TCP's, no pseudo header.
  uint16_t ic = Sum(&p[20], p.size() - 20);
  p[22] = uint8_t(ic >> 8);
  p[23] = uint8_t(ic);
  return p;
}

// No address is configured here, yet the stack must answer for the one pinged: the reply's source
// is the request's destination and the other way round.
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
  EXPECT_EQ(std::vector<uint8_t>(r.begin() + 12, r.begin() + 16),
            (std::vector<uint8_t>{203, 0, 113, 77}));
  EXPECT_EQ(std::vector<uint8_t>(r.begin() + 16, r.begin() + 20),
            (std::vector<uint8_t>{10, 0, 0, 2}));
  // Summing over the stored checksum gives zero when it is right, for the IP header here and for
  // the ICMP part next.
  EXPECT_EQ(Sum(r.data(), 20), 0);
  EXPECT_EQ(Sum(&r[20], r.size() - 20), 0);
  EXPECT_TRUE((*st)->Close());
  EXPECT_GE(dev->Closes(), 1);
  // Closing a second time still reports success.
  EXPECT_TRUE((*st)->Close());
}

TEST(StackCreation, FailuresAreErrorsAndLeaveNothingClaimed) {
  zv::Runtime rt(1);
  StackConfig bad_name;
  bad_name.DeviceName = "a-name-much-too-long-for-any-device";
  auto a = NewStack(bad_name, rt.Exec());
  ASSERT_FALSE(a);
  EXPECT_NE(a.error().msg.find("invalid TUN device name"), std::string::npos) << a.error().msg;
  StackConfig bad_fd;
  bad_fd.TunFd = 987654;  // no such descriptor
  EXPECT_FALSE(NewStack(bad_fd, rt.Exec()));
  // A process can hold one stack at a time, so this creation would be refused if either failure
  // above had kept its claim.
  auto ok = NewStackOnDevice(StackConfig{}, std::make_shared<FakeTunDevice>(), "fake0", rt.Exec());
  EXPECT_TRUE(ok);
}

TEST(StackOnFakeDevice, OneStackPerProcessAndReusableAfterClose) {
  zv::Runtime rt(1);
  auto a = NewStackOnDevice(StackConfig{}, std::make_shared<FakeTunDevice>(), "a", rt.Exec());
  ASSERT_TRUE(a);
  auto b = NewStackOnDevice(StackConfig{}, std::make_shared<FakeTunDevice>(), "b", rt.Exec());
  // The first stack is still open and holds the claim. Closing it is enough to free the claim; the
  // object itself may live on.
  EXPECT_FALSE(b);
  (*a)->Close();
  StackConfig cfg;
  cfg.MTU = 9000;
  auto c = NewStackOnDevice(cfg, std::make_shared<FakeTunDevice>(), "c", rt.Exec());
  ASSERT_TRUE(c) << c.error().msg;
  EXPECT_EQ((*c)->MTU(), 9000u);
}

// A loop of one thread runs lwIP as well; the stack then answers on that loop
// and is set up, switched and closed from tasks on it without waiting on
// itself, and from elsewhere even once the loop stopped.
TEST(StackOnFakeDevice, SharesALoopOfOneThreadWithoutWaitingOnItself) {
  zv::Runtime other(2);
  zv::Runtime rt(1);
  {
    auto dev = std::make_shared<FakeTunDevice>();
    auto st = NewStackOnDevice(StackConfig{}, dev, "fake0", rt.Exec());
    ASSERT_TRUE(st) << st.error().msg;
    // With a single thread in the runtime, lwIP and the handlers share it.
    EXPECT_TRUE((*st)->OnHandlersLoop());
    dev->Push(EchoRequest({10, 0, 0, 2}, {203, 0, 113, 9}, 7));
    EXPECT_EQ(dev->WaitWritten(1, 5s).size(), 1u);
    std::promise<void> closed;
    auto done = closed.get_future();
    // Runs on the very thread that lwIP uses. If AddHandler or Close blocked until that thread had
    // done some work, the promise would never be set and the wait below would time out.
    zv::Spawn(rt.Exec(), [&]() -> zv::Task<void> {
      (*st)->AddHandler(nullptr);
      (*st)->Close();
      closed.set_value();
      co_return;
    });
    ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
    EXPECT_GE(dev->Closes(), 1);
  }
  // The claim on lwIP went with the work the loop still had queued.
  std::optional<Result<std::unique_ptr<Stack>>> next;
  // The claim may be released a little after the stack object is gone, so creation is retried for
  // up to two seconds, 200 times 10 ms.
  for (int i = 0; i < 200; ++i) {
    next = NewStackOnDevice(StackConfig{}, std::make_shared<FakeTunDevice>(), "next", rt.Exec());
    if (*next) break;
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(*next) << (*next).error().msg;
  rt.Stop();
  // Nothing runs the loop any more: the stop must not wait for it.
  std::packaged_task<void()> close([&] { (**next)->Close(); });
  // Close runs on a thread of its own so that the wait can be limited. If it hangs, the thread is
  // detached, because joining it would hang the test instead of failing it.
  auto closing = close.get_future();
  std::thread t(std::move(close));
  const bool returned = closing.wait_for(10s) == std::future_status::ready;
  if (!returned)
    t.detach();
  else
    t.join();
  ASSERT_TRUE(returned);
  // Shows that the close gave up the claim although the stopped loop could no longer run any work
  // for it.
  auto again =
      NewStackOnDevice(StackConfig{}, std::make_shared<FakeTunDevice>(), "again", other.Exec());
  EXPECT_TRUE(again) << again.error().msg;
}

TEST(StackOnFakeDevice, LoopsOfSeveralThreadsGiveTheStackAThreadOfItsOwn) {
  zv::Runtime rt(2);
  auto st = NewStackOnDevice(StackConfig{}, std::make_shared<FakeTunDevice>(), "fake0", rt.Exec());
  ASSERT_TRUE(st) << st.error().msg;
  // Two loop threads could enter lwIP at the same time, so the stack must not run on them.
  EXPECT_FALSE((*st)->OnHandlersLoop());
}

// A SYN (or another flag set) from src:sport to dst:dport, with checksums.
std::vector<uint8_t> TcpSegment(std::array<uint8_t, 4> src, uint16_t sport,
                                std::array<uint8_t, 4> dst, uint16_t dport, uint8_t flags,
                                uint32_t seq, uint32_t ack = 0) {
  // Two 20-byte headers without options or payload. The data offset is five 32-bit words, and the
  // window is the largest that fits without scaling.
  std::vector<uint8_t> p(40);
  p[0] = 0x45;
  p[3] = 40;
  p[8] = 64;
  p[9] = 6;
  std::copy(src.begin(), src.end(), p.begin() + 12);
  std::copy(dst.begin(), dst.end(), p.begin() + 16);
  uint16_t c = Sum(p.data(), 20);
  p[10] = uint8_t(c >> 8);
  p[11] = uint8_t(c);
  uint8_t* t = &p[20];
  t[0] = uint8_t(sport >> 8);
  t[1] = uint8_t(sport);
  t[2] = uint8_t(dport >> 8);
  t[3] = uint8_t(dport);
  for (int i = 0; i < 4; ++i) t[4 + i] = uint8_t(seq >> (24 - 8 * i));
  for (int i = 0; i < 4; ++i) t[8 + i] = uint8_t(ack >> (24 - 8 * i));
  t[12] = 5 << 4;
  t[13] = flags;
  t[14] = 0xff;
  t[15] = 0xff;
  // The TCP checksum also covers a 12-byte pseudo header: both addresses, a zero byte, protocol 6
  // and the TCP length of 20. It is built here for the sum and never sent.
  std::vector<uint8_t> pseudo(12 + 20);
  std::copy(src.begin(), src.end(), pseudo.begin());
  std::copy(dst.begin(), dst.end(), pseudo.begin() + 4);
  pseudo[9] = 6;
  pseudo[11] = 20;
  std::copy(t, t + 20, pseudo.begin() + 12);
  uint16_t tc = Sum(pseudo.data(), pseudo.size());
  t[16] = uint8_t(tc >> 8);
  t[17] = uint8_t(tc);
  return p;
}

std::vector<uint8_t> UdpDatagram(std::array<uint8_t, 4> src, uint16_t sport,
                                 std::array<uint8_t, 4> dst, uint16_t dport,
                                 std::string_view payload) {
  std::vector<uint8_t> p(28 + payload.size());
  p[0] = 0x45;
  p[2] = uint8_t(p.size() >> 8);
  p[3] = uint8_t(p.size());
  p[8] = 64;
  p[9] = 17;
  std::copy(src.begin(), src.end(), p.begin() + 12);
  std::copy(dst.begin(), dst.end(), p.begin() + 16);
  uint16_t c = Sum(p.data(), 20);
  p[10] = uint8_t(c >> 8);
  p[11] = uint8_t(c);
  p[20] = uint8_t(sport >> 8);
  p[21] = uint8_t(sport);
  p[22] = uint8_t(dport >> 8);
  p[23] = uint8_t(dport);
  // The UDP length includes its own 8-byte header: the payload "one" gives 11, and 31 for the
  // whole packet.
  p[24] = uint8_t((8 + payload.size()) >> 8);
  p[25] = uint8_t(8 + payload.size());
  std::memcpy(&p[28], payload.data(), payload.size());  // checksum 0: none
  return p;
}

constexpr uint8_t kSyn = 0x02, kAck = 0x10, kRst = 0x04;

// Counts the flows handed on; closes them at once.
class CountingHandler : public StackHandler {
 public:
  // Closing at once makes the stack send its FIN, which a later test waits for.
  Task<void> HandleTCP(ConnPtr c) override {
    ++tcp;
    c->Close();
    co_return;
  }
  Task<void> HandleUDP(ConnPtr c) override {
    ++udp;
    c->Close();
    co_return;
  }
  std::atomic<int> tcp{0}, udp{0};
};

// The two fields of an outgoing TCP segment that the tests compare.
struct Seg {
  uint8_t flags;
  uint32_t seq;
};
// Assumes IPv4 headers without options, so TCP starts at byte 20: the sequence number is at 24 to
// 27 and the flags at 33. Other protocols and short packets are skipped.
std::vector<Seg> TcpOut(const std::vector<std::vector<uint8_t>>& out) {
  std::vector<Seg> v;
  for (const auto& p : out)
    if (p.size() >= 40 && p[9] == 6)
      v.push_back(
          {p[33], uint32_t(p[24]) << 24 | uint32_t(p[25]) << 16 | uint32_t(p[26]) << 8 | p[27]});
  return v;
}

// Every case runs twice: the device read by the endpoint's own thread, and
// read by the stack's thread when its readiness handle signals.
class StackFlows : public ::testing::TestWithParam<bool> {
 protected:
  // The handler is added after creation, so a test that wants none can replace it with null.
  void SetUp() override {
    auto st = NewStackOnDevice(StackConfig{}, dev_, "fake0", rt_.Exec());
    ASSERT_TRUE(st) << st.error().msg;
    stack_ = std::move(*st);
    stack_->AddHandler(handler_);
  }
  // The members are destroyed in reverse order: the stack goes first, while its handler, device
  // and loop still exist.
  zv::Runtime rt_{1};
  std::shared_ptr<FakeTunDevice> dev_ = std::make_shared<FakeTunDevice>(GetParam());
  std::shared_ptr<CountingHandler> handler_ = std::make_shared<CountingHandler>();
  std::unique_ptr<Stack> stack_;
};
INSTANTIATE_TEST_SUITE_P(ReadModes, StackFlows, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Polled" : "Blocking"; });

// Packets are read in turns of a bounded number. A burst that is all waiting
// at once, with nothing after it, is still read to its end: no later packet
// comes to announce that more wait.
TEST_P(StackFlows, ABurstWaitingAtOnceIsReadToTheEnd) {
  constexpr int kBurst = 1000;
  std::vector<std::vector<uint8_t>> burst;
  // The source ports run from 20000 to 20999, so each datagram opens a flow of its own and the
  // handler's count equals the number of datagrams read.
  for (int i = 0; i < kBurst; ++i)
    burst.push_back(UdpDatagram({10, 0, 0, 2}, uint16_t(20000 + i), {198, 18, 3, 4}, 53, "q"));
  dev_->PushBurst(std::move(burst));
  for (int i = 0; i < 500 && handler_->udp.load() < kBurst; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(handler_->udp.load(), kBurst);
}

TEST_P(StackFlows, BroadcastAndIPv6AreDroppedSilently) {
  dev_->Push(TcpSegment({10, 0, 0, 2}, 40000, {255, 255, 255, 255}, 80, kSyn, 1));
  dev_->Push(UdpDatagram({10, 0, 0, 2}, 40001, {255, 255, 255, 255}, 9999, "x"));
  // Both addresses stay zero here, unlike those of the IPv6 datagram that gets an answer in the
  // endpoint test above.
  std::vector<uint8_t> v6(60);
  v6[0] = 0x60;
  v6[5] = 20;
  v6[6] = 17;
  dev_->Push(v6);
  // A marker that is answered: everything before it has been processed by then.
  dev_->Push(EchoRequest({10, 0, 0, 2}, {198, 18, 0, 1}, 1));
  auto out = dev_->WaitWritten(1, 5s);
  // Leaves time for a stray answer to follow the reply; the second call then fetches the list
  // again without waiting.
  std::this_thread::sleep_for(100ms);
  out = dev_->WaitWritten(1, 0ms);
  ASSERT_EQ(out.size(), 1u);  // only the echo reply: no reset, no answer to the others
  EXPECT_EQ(out[0][9], 1);
  EXPECT_EQ(handler_->tcp.load() + handler_->udp.load(), 0);
}

TEST_P(StackFlows, RepeatedSynStartsOneRequestAndTheLimitIs2048) {
  // The same 4-tuple twice: one connection request, its SYN-ACK sent again at most.
  dev_->Push(TcpSegment({10, 0, 0, 2}, 50000, {198, 18, 0, 1}, 443, kSyn, 1000));
  dev_->Push(TcpSegment({10, 0, 0, 2}, 50000, {198, 18, 0, 1}, 443, kSyn, 1000));
  auto out = dev_->WaitWritten(1, 5s);
  ASSERT_FALSE(out.empty());
  auto segs = TcpOut(out);
  ASSERT_FALSE(segs.empty());
  EXPECT_EQ(segs[0].flags, kSyn | kAck);
  // A repeated SYN-ACK carries the same initial sequence number, while a second request would have
  // picked its own.
  for (const auto& s : segs) EXPECT_EQ(s.seq, segs[0].seq);  // never a second handshake
  // Completing the handshake hands exactly one connection on.
  dev_->Push(TcpSegment({10, 0, 0, 2}, 50000, {198, 18, 0, 1}, 443, kAck, 1001, segs[0].seq + 1));
  for (int i = 0; i < 500 && handler_->tcp.load() == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(handler_->tcp.load(), 1);
  // The handler closed it: its FIN goes out before the count below starts.
  auto fin_sent = [&] {
    // Bytes 22 and 23 are the destination port, which picks out segments of the first connection,
    // and the lowest flag bit is FIN.
    for (const auto& p : dev_->WaitWritten(0, 0ms))
      if (p.size() >= 40 && p[9] == 6 && p[22] == uint8_t(50000 >> 8) &&
          p[23] == uint8_t(50000 & 0xff) && (p[33] & 0x01))
        return true;
    return false;
  };
  for (int i = 0; i < 500 && !fin_sent(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(fin_sent());

  // 2048 requests in flight are answered; the next SYN is not. Sent in batches
  // so that the answers never overflow the outbound queue of 1024.
  auto syn = [](int i) {
    // Source port and destination both change with i, so no two requests share a 4-tuple. For i =
    // 2048 they are port 12048 and 198.18.9.49.
    return TcpSegment({10, 0, 1, 2}, uint16_t(10000 + i),
                      {198, 18, uint8_t(1 + i / 250), uint8_t(1 + i % 250)}, 80, kSyn, 7);
  };
  std::size_t before = dev_->WaitWritten(0, 0ms).size();
  // Eight batches of 256 make 2048. Waiting after each keeps at most one batch of answers
  // outstanding.
  for (int batch = 0; batch < 8; ++batch) {
    for (int i = batch * 256; i < (batch + 1) * 256; ++i) dev_->Push(syn(i));
    dev_->WaitWritten(before + std::size_t(batch + 1) * 256, 5s);
  }
  dev_->Push(syn(2048));
  dev_->Push(EchoRequest({10, 0, 0, 2}, {198, 18, 0, 1}, 2));
  // 2048 SYN-ACKs and one echo reply. The echo was pushed after the extra SYN, so its reply shows
  // that the SYN had been handled by then.
  auto all = dev_->WaitWritten(before + 2049, 5s);
  int synacks = 0, resets = 0, echoes = 0;
  for (auto it = all.begin() + before; it != all.end(); ++it) {
    if ((*it)[9] == 1) ++echoes;
    if ((*it)[9] != 6) continue;
    if ((*it)[33] == (kSyn | kAck)) ++synacks;
    if ((*it)[33] & kRst) ++resets;
  }
  EXPECT_EQ(echoes, 1);
  EXPECT_EQ(synacks, 2048);
  // The request above the limit is dropped without a reset, so the sender is free to try again.
  EXPECT_EQ(resets, 0);
  // Initial sequence numbers come from a keyed hash, not a counter: within
  // milliseconds they still spread over the whole 32-bit space.
  std::set<uint32_t> top_bits;
  for (const auto& seg : TcpOut(std::vector<std::vector<uint8_t>>(all.begin() + before, all.end())))
    if (seg.flags == (kSyn | kAck)) top_bits.insert(seg.seq >> 24);
  // The top byte has 256 possible values and 2048 samples give about eight for each, so nearly all
  // should occur. A counter would stay within a few.
  EXPECT_GT(top_bits.size(), 200u);
}

TEST_P(StackFlows, ADatagramOfAnUnknownFlowOpensOne) {
  dev_->Push(UdpDatagram({10, 0, 0, 2}, 40001, {198, 18, 3, 4}, 9999, "one"));
  // Polls for up to five seconds, since the handler runs on the runtime's thread.
  for (int i = 0; i < 500 && handler_->udp.load() == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(handler_->udp.load(), 1);
}

// Reads until an error and reports it.
class ReadingHandler : public StackHandler {
 public:
  // Data that arrives is discarded. The promise can be set once, so one such handler serves a
  // single TCP connection.
  Task<void> HandleTCP(ConnPtr c) override {
    std::vector<uint8_t> buf(1024);
    for (;;) {
      auto n = co_await c->Read(buf);
      if (!n) {
        result.set_value(n.error());
        break;
      }
    }
    c->Close();
  }
  Task<void> HandleUDP(ConnPtr c) override {
    c->Close();
    co_return;
  }
  std::promise<Error> result;
};

TEST(StackShutdown, ClosingTheStackEndsOpenConnections) {
  zv::Runtime rt(1);
  auto dev = std::make_shared<FakeTunDevice>();
  auto st = NewStackOnDevice(StackConfig{}, dev, "fake0", rt.Exec());
  ASSERT_TRUE(st);
  auto h = std::make_shared<ReadingHandler>();
  auto err = h->result.get_future();
  (*st)->AddHandler(h);
  dev->Push(TcpSegment({10, 0, 0, 2}, 50000, {198, 18, 0, 1}, 443, kSyn, 1000));
  auto segs = TcpOut(dev->WaitWritten(1, 5s));
  ASSERT_FALSE(segs.empty());
  // Completes the handshake: a SYN takes up one sequence number, so 1000 becomes 1001 here and the
  // stack's own number is acknowledged plus one.
  dev->Push(TcpSegment({10, 0, 0, 2}, 50000, {198, 18, 0, 1}, 443, kAck, 1001, segs[0].seq + 1));
  // The timeout is the expected result: it shows that Read is pending, so the error that follows
  // comes from closing the stack.
  EXPECT_EQ(err.wait_for(300ms), std::future_status::timeout);  // the handler waits in Read
  (*st)->Close();
  ASSERT_EQ(err.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(err.get().msg.empty());
}

TEST_P(StackFlows, MalformedPacketsAreDroppedAndTheStackGoesOn) {
  // A fixed seed repeats the same packets in each run, so a failure can be reproduced.
  std::mt19937 rng(20261215);
  auto byte = [&] { return uint8_t(rng()); };
  for (int i = 0; i < 3000; ++i) {
    std::vector<uint8_t> p(rng() % 1501);
    for (auto& b : p) b = byte();
    // The cases rotate with i: remainder 0 is wholly random, 2 gets the IPv4 first byte alone, and
    // 1 also gets a consistent header below.
    if (!p.empty() && i % 3 != 0) p[0] = 0x45;  // mostly IPv4-looking
    if (p.size() >= 20 && i % 3 == 1) {
      // A plausible header (right length, checksum) over garbage of a random protocol.
      p[2] = uint8_t(p.size() >> 8);
      p[3] = uint8_t(p.size());
      // Clears the fragment flags and offset, so the packet goes on to its protocol's handler
      // instead of waiting for reassembly.
      p[6] = p[7] = 0;
      // ICMP, TCP, UDP and GRE.
      p[9] = std::array<uint8_t, 4>{1, 6, 17, 47}[rng() % 4];
      p[10] = p[11] = 0;
      uint16_t c = Sum(p.data(), 20);
      p[10] = uint8_t(c >> 8);
      p[11] = uint8_t(c);
    }
    dev_->Push(std::move(p));
  }
  std::size_t before = dev_->WaitWritten(0, 0ms).size();
  dev_->Push(EchoRequest({10, 0, 0, 2}, {198, 18, 9, 9}, 77));
  bool answered = false;
  // Other answers (resets to the garbage) may still be coming: wait for each new packet.
  std::size_t want = before + 1;
  // Each round waits for one packet more than already seen and scans again from the snapshot. The
  // identifier 77 and the length of 44 tell this reply from answers to the garbage, and 100 rounds
  // of 100 ms bound the wait.
  for (int i = 0; i < 100 && !answered; ++i) {
    auto out = dev_->WaitWritten(want, 100ms);
    for (std::size_t k = before; k < out.size(); ++k)
      answered |= out[k].size() == 44 && out[k][9] == 1 && out[k][20] == 0 && out[k][24] == 0 &&
                  out[k][25] == 77;
    want = out.size() + 1;
  }
  EXPECT_TRUE(answered);
}

TEST_P(StackFlows, WithoutHandlerNewSynsAreReset) {
  stack_->AddHandler(nullptr);
  dev_->Push(TcpSegment({10, 0, 0, 2}, 50001, {198, 18, 0, 9}, 80, kSyn, 5));
  auto out = dev_->WaitWritten(1, 5s);
  auto segs = TcpOut(out);
  // Exactly one segment, and it is a reset: without a handler the connection is refused at once,
  // whereas a SYN above the request limit gets no answer.
  ASSERT_EQ(segs.size(), 1u);
  EXPECT_TRUE(segs[0].flags & kRst);
  EXPECT_EQ(handler_->tcp.load(), 0);
}
}  // namespace
}  // namespace zv::ipstack
