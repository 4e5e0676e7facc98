// Raw IP packets from the adapter into the user-space stack. The input is a
// sequence of packets, each a 2-byte big-endian length and its bytes; the first
// input byte holds options (bit 0: repair the IPv4 header checksum and the
// TCP/UDP/ICMP checksums, so mutations reach past the checksum checks into the
// protocol state machines; bit 1: hand the packets over as an offloading
// device does for what the kernel vouches for, so TCP and UDP checksums are
// not checked at all). The device offloads, as the real one does: packets up
// to 64 KiB, large TCP segments out. Flows the stack hands on are read briefly,
// answered and closed. After each input an ICMP echo request follows; its
// reply proves every packet before it was taken in and the stack still runs.
// Stack state (half-open connections, UDP flows) carries over between inputs
// on purpose: a real adapter sees an endless stream, not fresh stacks.
#include <arpa/inet.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <vector>

#include "ipstack/stack.h"
#include "log/log.h"
#include "util/runtime.h"

using namespace std::chrono_literals;

namespace {

constexpr uint16_t kMarkerId = 0x5a56;

class FuzzDevice final : public zv::iobased::TUNDevice {
 public:
  void Push(std::vector<uint8_t> pkt, bool vouched = false) {
    {
      std::lock_guard lk(mu_);
      in_.push_back({std::move(pkt), vouched});
    }
    cv_.notify_all();
  }
  bool WaitMarker(uint16_t seq, std::chrono::milliseconds limit) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return last_marker_ == seq; });
  }
  zv::Result<void> Close() override {
    {
      std::lock_guard lk(mu_);
      closed_ = true;
    }
    cv_.notify_all();
    return {};
  }
  bool Offloads() const override { return true; }
  zv::Result<std::size_t> Read(std::span<uint8_t> buf) override {
    zv::iobased::PacketMeta meta;
    return ReadPacket(buf, meta);
  }
  zv::Result<std::size_t> ReadPacket(std::span<uint8_t> buf,
                                     zv::iobased::PacketMeta& meta) override {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return closed_ || !in_.empty(); });
    if (closed_) return zv::Err(zv::ClosedError());
    auto in = std::move(in_.front());
    in_.pop_front();
    std::size_t n = std::min(in.pkt.size(), buf.size());
    std::memcpy(buf.data(), in.pkt.data(), n);
    meta = {};
    meta.csum_valid = in.vouched;
    return n;
  }
  zv::Result<std::size_t> Write(std::span<const uint8_t> b) override {
    // An echo reply (type 0) carrying our identifier.
    if (b.size() >= 28 && (b[0] >> 4) == 4 && b[9] == 1) {
      std::size_t ihl = (b[0] & 0x0f) * 4u;
      if (b.size() >= ihl + 8 && b[ihl] == 0 && (b[ihl + 4] << 8 | b[ihl + 5]) == kMarkerId) {
        {
          std::lock_guard lk(mu_);
          last_marker_ = static_cast<uint16_t>(b[ihl + 6] << 8 | b[ihl + 7]);
        }
        cv_.notify_all();
      }
    }
    return b.size();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  struct In {
    std::vector<uint8_t> pkt;
    bool vouched;
  };
  std::deque<In> in_;
  bool closed_ = false;
  int last_marker_ = -1;
};

class BriefHandler : public zv::ipstack::StackHandler {
 public:
  zv::Task<void> HandleTCP(zv::ConnPtr c) override { co_await Serve(c); }
  zv::Task<void> HandleUDP(zv::ConnPtr c) override { co_await Serve(c); }

 private:
  static zv::Task<void> Serve(zv::ConnPtr c) {
    std::vector<uint8_t> buf(2048);
    c->SetReadDeadline(zv::Clock::now() + 20ms);
    auto n = co_await c->Read(buf);
    if (n && *n > 0) co_await c->Write({buf.data(), *n});
    c->Close();
  }
};

uint16_t Checksum(const uint8_t* p, std::size_t n, uint32_t sum = 0) {
  for (std::size_t i = 0; i + 1 < n; i += 2) sum += p[i] << 8 | p[i + 1];
  if (n & 1) sum += p[n - 1] << 8;
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

void RepairChecksums(std::vector<uint8_t>& p) {
  if (p.size() < 20 || (p[0] >> 4) != 4) return;
  std::size_t ihl = (p[0] & 0x0f) * 4u;
  if (ihl < 20 || ihl > p.size()) return;
  std::size_t total = std::min<std::size_t>(p[2] << 8 | p[3], p.size());
  p[10] = p[11] = 0;
  uint16_t ipsum = Checksum(p.data(), ihl);
  p[10] = ipsum >> 8;
  p[11] = ipsum & 0xff;
  if (total <= ihl) return;
  uint8_t proto = p[9];
  std::size_t len = total - ihl;
  uint8_t* l4 = p.data() + ihl;
  int at = proto == 6 ? 16 : proto == 17 ? 6 : proto == 1 ? 2 : -1;
  if (at < 0 || len < static_cast<std::size_t>(at) + 2) return;
  l4[at] = l4[at + 1] = 0;
  uint32_t pseudo = 0;
  if (proto != 1) {
    for (int i = 12; i < 20; i += 2) pseudo += p[i] << 8 | p[i + 1];
    pseudo += proto + static_cast<uint32_t>(len);
  }
  uint16_t s = Checksum(l4, len, pseudo);
  if (proto == 17 && s == 0) s = 0xffff;
  l4[at] = s >> 8;
  l4[at + 1] = s & 0xff;
}

std::vector<uint8_t> EchoRequest(uint16_t seq) {
  std::vector<uint8_t> p(28, 0);
  p[0] = 0x45;
  p[3] = 28;
  p[8] = 64;
  p[9] = 1;
  const uint8_t src[4] = {192, 168, 133, 2}, dst[4] = {192, 168, 133, 1};
  std::memcpy(&p[12], src, 4);
  std::memcpy(&p[16], dst, 4);
  p[20] = 8;
  p[24] = kMarkerId >> 8;
  p[25] = kMarkerId & 0xff;
  p[26] = seq >> 8;
  p[27] = seq & 0xff;
  RepairChecksums(p);
  return p;
}

struct World {
  zv::Runtime rt{1};
  std::shared_ptr<FuzzDevice> dev = std::make_shared<FuzzDevice>();
  std::unique_ptr<zv::ipstack::Stack> stack;
  uint16_t seq = 0;

  World() {
    zv::log::SetLevel(zv::log::Level::kError);
    zv::ipstack::StackConfig c;
    auto s = zv::ipstack::NewStackOnDevice(c, dev, "fuzz0", rt.Exec());
    if (!s || !(*s)->Offloads()) {
      std::fprintf(stderr, "stack: %s\n", s ? "no offload" : s.error().msg.c_str());
      std::abort();
    }
    stack = std::move(*s);
    stack->AddHandler(std::make_shared<BriefHandler>());
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static World* w = new World();  // lives for the process: lwIP is process-wide
  if (size == 0) return 0;
  const bool repair = data[0] & 1;
  const bool vouched = data[0] & 2;
  std::size_t at = 1;
  for (int count = 0; at + 2 <= size && count < 64; ++count) {
    std::size_t len = data[at] << 8 | data[at + 1];
    at += 2;
    len = std::min(len, size - at);
    std::vector<uint8_t> pkt(data + at, data + at + len);
    at += len;
    if (repair) RepairChecksums(pkt);
    w->dev->Push(std::move(pkt), vouched);
  }
  const uint16_t seq = ++w->seq;
  w->dev->Push(EchoRequest(seq));
  if (!w->dev->WaitMarker(seq, 10s)) {
    std::fprintf(stderr, "the stack stopped answering after this input\n");
    std::abort();
  }
  return 0;
}
