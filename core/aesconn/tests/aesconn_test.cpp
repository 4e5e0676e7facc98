#include <gtest/gtest.h>

#include <random>

#include "aesconn/aesconn.h"
#include "util/bytes.h"
#include "util/testing.h"

using namespace zv;
using namespace zv::aesconn;
using zv::testing::RunSync;

namespace {

const uint8_t kKeyA[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
const uint8_t kIvA[16] = {16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1};
const uint8_t kKeyB[16] = {0xaa, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 0xbb};
const uint8_t kIvB[16] = {0xcc, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 0xdd};

std::unique_ptr<CbcState> Enc(const uint8_t* k, const uint8_t* iv) {
  return std::make_unique<CbcState>(CbcState::Mode::kEncrypt, k, iv);
}
std::unique_ptr<CbcState> Dec(const uint8_t* k, const uint8_t* iv) {
  return std::make_unique<CbcState>(CbcState::Mode::kDecrypt, k, iv);
}

std::vector<uint8_t> Random(std::size_t n, uint32_t seed) {
  std::mt19937 g(seed);
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = uint8_t(g());
  return v;
}

// Each case runs on runtimes of 2 and 4 threads: users' machines have more
// cores than CI's, where tasks truly run side by side.
struct Fixture : ::testing::TestWithParam<int> {
  Runtime rt{GetParam()};
  std::shared_ptr<TcpConn> raw_a, raw_b;  // a is wrapped, b is the raw peer
  std::shared_ptr<AESConn> a;
  void SetUp() override {
    std::tie(raw_a, raw_b) = zv::testing::TcpPair(rt);
    a = std::make_shared<AESConn>(rt.Exec(), raw_a);
  }
  // Reads one whole frame (length + payload) from the raw peer.
  std::vector<uint8_t> RawFrame() {
    uint8_t len[2];
    EXPECT_TRUE(RunSync(rt, ReadFull(*raw_b, len)));
    std::vector<uint8_t> p(U16(len));
    EXPECT_TRUE(RunSync(rt, ReadFull(*raw_b, p)));
    return p;
  }
  void RawWrite(std::vector<uint8_t> bytes) { ASSERT_TRUE(RunSync(rt, raw_b->Write(bytes))); }
};

}  // namespace

TEST(AesCodec, PaddingAndPadCountTable) {
  struct Case {
    std::size_t n, padded;
    uint8_t last;
  } cases[] = {{0, 16, 16}, {1, 16, 15}, {15, 16, 1}, {16, 32, 16}, {17, 32, 15}, {4000, 4016, 16}};
  for (auto c : cases) {
    auto data = Random(c.n, 7);
    std::vector<uint8_t> buf(c.n + 16);
    auto enc = Enc(kKeyA, kIvA);
    ASSERT_EQ(Encrypt(*enc, buf.data(), data.data(), c.n), c.padded);
    auto dec = Dec(kKeyA, kIvA);
    std::vector<uint8_t> out(c.padded);
    auto r = Decrypt(*dec, out.data(), std::span(buf.data(), c.padded));
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, c.n);
    EXPECT_EQ(out[c.padded - 1], c.last);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), out.begin()));
  }
}

TEST(AesCodec, DecryptErrorsAndChainOrder) {
  auto dec = Dec(kKeyA, kIvA);
  uint8_t buf[64] = {};
  EXPECT_EQ(Decrypt(*dec, buf, std::span<const uint8_t>(buf, 0)).error().msg, "invilad input length");
  EXPECT_EQ(Decrypt(*dec, buf, std::span<const uint8_t>(buf, 17)).error().msg, "invilad input length");
  // A block whose last plain byte is 200 claims more padding than it has.
  uint8_t plain[16] = {};
  plain[15] = 200;
  auto raw = Enc(kKeyA, kIvA);
  uint8_t ct[16];
  raw->Run(plain, ct, 16);
  auto d2 = Dec(kKeyA, kIvA);
  EXPECT_EQ(Decrypt(*d2, buf, ct).error().msg, "invalid padding");
  // A pad count of 0 is accepted and removes nothing.
  plain[15] = 0;
  auto raw0 = Enc(kKeyA, kIvA);
  raw0->Run(plain, ct, 16);
  EXPECT_EQ(*Decrypt(*Dec(kKeyA, kIvA), buf, ct), 16u);

  // Two frames in sequence: in order with one state they decrypt; the second
  // alone with a fresh state does not give the data back.
  auto enc = Enc(kKeyA, kIvA);
  auto m1 = Random(40, 1), m2 = Random(40, 2);
  uint8_t f1[48], f2[48], out[48];
  Encrypt(*enc, f1, m1.data(), 40);
  Encrypt(*enc, f2, m2.data(), 40);
  auto fresh = Dec(kKeyA, kIvA);
  auto bad = Decrypt(*fresh, out, f2);
  EXPECT_TRUE(!bad || !std::equal(m2.begin(), m2.end(), out));
  auto inorder = Dec(kKeyA, kIvA);
  ASSERT_EQ(*Decrypt(*inorder, out, f1), 40u);
  ASSERT_EQ(*Decrypt(*inorder, out, f2), 40u);
  EXPECT_TRUE(std::equal(m2.begin(), m2.end(), out));
}

TEST_P(Fixture, EncryptedFramesOnTheWire) {
  a->SetEncryptor(Dec(kKeyB, kIvB), Enc(kKeyA, kIvA));
  auto peer_dec = Dec(kKeyA, kIvA);
  auto d4000 = Random(4000, 3), d4001 = Random(4001, 4);
  ASSERT_EQ(*RunSync(rt, a->Write(d4000)), 4000u);
  auto f = RawFrame();
  ASSERT_EQ(f.size(), 4016u);
  std::vector<uint8_t> out(4016);
  ASSERT_EQ(*Decrypt(*peer_dec, out.data(), f), 4000u);
  EXPECT_EQ(out[4015], 16);
  EXPECT_TRUE(std::equal(d4000.begin(), d4000.end(), out.begin()));

  ASSERT_EQ(*RunSync(rt, a->Write(d4001)), 4001u);
  auto f1 = RawFrame(), f2 = RawFrame();
  EXPECT_EQ(f1.size(), 4016u);
  EXPECT_EQ(f2.size(), 16u);
  ASSERT_EQ(*Decrypt(*peer_dec, out.data(), f1), 4000u);
  ASSERT_EQ(*Decrypt(*peer_dec, out.data() + 4000, f2), 1u);
  EXPECT_EQ(out[4000], d4001[4000]);

  for (auto [n, len, last] : {std::tuple{15u, 16u, 1}, std::tuple{16u, 32u, 16}}) {
    auto d = Random(n, n);
    ASSERT_TRUE(RunSync(rt, a->Write(d)));
    auto fr = RawFrame();
    ASSERT_EQ(fr.size(), len);
    std::vector<uint8_t> o(len);
    ASSERT_EQ(*Decrypt(*peer_dec, o.data(), fr), n);
    EXPECT_EQ(o[len - 1], last);
  }
  EXPECT_EQ(*RunSync(rt, a->Write({})), 0u);
}

TEST_P(Fixture, PlainFramesAndReadBuffering) {
  const std::vector<uint8_t> ten = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  ASSERT_TRUE(RunSync(rt, a->Write(ten)));
  std::vector<uint8_t> wire(12);
  ASSERT_TRUE(RunSync(rt, ReadFull(*raw_b, wire)));
  EXPECT_EQ(wire[0], 0x0A);
  EXPECT_EQ(wire[1], 0x00);
  EXPECT_TRUE(std::equal(ten.begin(), ten.end(), wire.begin() + 2));

  // A 100-byte frame read through a 30-byte buffer: 30, 30, 30, 10, with the
  // peer already gone after the frame, so the later reads cannot touch the socket.
  std::vector<uint8_t> frame = {100, 0};
  auto body = Random(100, 9);
  frame.insert(frame.end(), body.begin(), body.end());
  RawWrite(frame);
  std::array<uint8_t, 30> small{};
  std::vector<uint8_t> got;
  for (std::size_t want : {30u, 30u, 30u, 10u}) {
    auto n = RunSync(rt, a->Read(small));
    ASSERT_TRUE(n);
    ASSERT_EQ(*n, want);
    got.insert(got.end(), small.begin(), small.begin() + *n);
    if (want == 30u && got.size() == 30) raw_b->Close();
  }
  EXPECT_EQ(got, body);
  auto eof = RunSync(rt, a->Read(small));
  ASSERT_FALSE(eof);
  EXPECT_TRUE(eof.error().is(Errc::kEof));
}

TEST_P(Fixture, FrameLengthLimitsAndEmptyFrames) {
  std::vector<uint8_t> max = {0x00, 0x10};  // 4096
  max.resize(2 + 4096, 0x55);
  max.push_back(0);  // an empty plain frame follows
  max.push_back(0);
  RawWrite(max);
  std::vector<uint8_t> buf(8192);
  EXPECT_EQ(*RunSync(rt, a->Read(buf)), 4096u);
  EXPECT_EQ(*RunSync(rt, a->Read(buf)), 0u);
  RawWrite({0x01, 0x10});  // 4097
  auto r = RunSync(rt, a->Read(buf));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().msg, "invalid size");
}

TEST_P(Fixture, EmptyEncryptedFrameIsRefused) {
  a->SetEncryptor(Dec(kKeyB, kIvB), Enc(kKeyA, kIvA));
  RawWrite({0, 0});
  std::vector<uint8_t> buf(64);
  auto r = RunSync(rt, a->Read(buf));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().msg, "invilad input length");
}

TEST_P(Fixture, LargeTransferBothWaysKeepsChains) {
  auto b = std::make_shared<AESConn>(rt.Exec(), raw_b);
  a->SetEncryptor(Dec(kKeyB, kIvB), Enc(kKeyA, kIvA));
  b->SetEncryptor(Dec(kKeyA, kIvA), Enc(kKeyB, kIvB));
  auto up = Random(1 << 20, 11), down = Random((1 << 20) + 7, 12);
  auto pump = [&](std::shared_ptr<AESConn> w, const std::vector<uint8_t>& data) -> Task<void> {
    for (std::size_t off = 0; off < data.size(); off += 65543) {
      auto n = std::min<std::size_t>(65543, data.size() - off);
      auto r = co_await w->Write(std::span(data).subspan(off, n));
      EXPECT_TRUE(r);
    }
  };
  auto drain = [&](std::shared_ptr<AESConn> r, std::size_t total) -> Task<std::vector<uint8_t>> {
    std::vector<uint8_t> out, buf(65536);
    while (out.size() < total) {
      auto n = co_await r->Read(buf);
      if (!n) break;
      out.insert(out.end(), buf.begin(), buf.begin() + *n);
    }
    co_return out;
  };
  auto got_up = std::async(std::launch::async, [&] { return RunSync(rt, drain(b, up.size())); });
  auto got_down = std::async(std::launch::async, [&] { return RunSync(rt, drain(a, down.size())); });
  RunSync(rt, pump(a, up));
  RunSync(rt, pump(b, down));
  EXPECT_EQ(got_up.get(), up);
  EXPECT_EQ(got_down.get(), down);
}

namespace {

// Everything the raw end receives until the writer closes.
Task<std::vector<uint8_t>> ReadToEnd(ConnPtr c) {
  std::vector<uint8_t> out, buf(65536);
  for (;;) {
    auto n = co_await c->Read(buf);
    if (!n) break;
    out.insert(out.end(), buf.begin(), buf.begin() + *n);
  }
  co_return out;
}

}  // namespace

// Messages handed over together leave exactly as the same messages written one
// Write at a time: the same frames (each message opens a frame of its own),
// the same chain, byte for byte, with or without encryption.
TEST(AesWriteMessages, SameBytesAsOneWritePerMessage) {
  Runtime rt{2};
  std::vector<std::vector<uint8_t>> msgs;
  std::size_t total = 0;
  for (std::size_t n : {8u, 1u, 4000u, 4001u, 15u, 16u, 0u, 65543u, 24u}) {
    msgs.push_back(Random(n, uint32_t(n + 1)));
    total += n;
  }
  const std::vector<std::span<const uint8_t>> spans(msgs.begin(), msgs.end());
  for (bool encrypted : {false, true}) {
    SCOPED_TRACE(encrypted ? "encrypted" : "plain");
    auto [one_raw, one_peer] = zv::testing::TcpPair(rt);  // one Write per message
    auto [all_raw, all_peer] = zv::testing::TcpPair(rt);  // one WriteMessages
    auto one = std::make_shared<AESConn>(rt.Exec(), one_raw);
    auto all = std::make_shared<AESConn>(rt.Exec(), all_raw);
    if (encrypted) {
      one->SetEncryptor(Dec(kKeyB, kIvB), Enc(kKeyA, kIvA));
      all->SetEncryptor(Dec(kKeyB, kIvB), Enc(kKeyA, kIvA));
    }
    auto want_f = std::async(std::launch::async, [&, p = one_peer] { return RunSync(rt, ReadToEnd(p)); });
    auto got_f = std::async(std::launch::async, [&, p = all_peer] { return RunSync(rt, ReadToEnd(p)); });
    for (auto& m : msgs) ASSERT_TRUE(RunSync(rt, one->Write(m)));
    auto w = RunSync(rt, all->WriteMessages(spans));
    ASSERT_TRUE(w);
    EXPECT_EQ(*w, total);
    one->Close();
    all->Close();
    auto want = want_f.get(), got = got_f.get();
    EXPECT_GT(want.size(), total);
    EXPECT_EQ(got, want);

    // And a reader gets the messages back, in order.
    auto [w_raw, r_raw] = zv::testing::TcpPair(rt);
    auto reader = std::make_shared<AESConn>(rt.Exec(), r_raw);
    if (encrypted) reader->SetEncryptor(Dec(kKeyA, kIvA), Enc(kKeyB, kIvB));
    ASSERT_TRUE(RunSync(rt, w_raw->Write(got)));
    w_raw->Close();
    auto back = RunSync(rt, ReadToEnd(reader));
    std::vector<uint8_t> joined;
    for (auto& m : msgs) joined.insert(joined.end(), m.begin(), m.end());
    EXPECT_EQ(back, joined);
  }
}

// ReadBatch returns every whole frame already received in one call, in order;
// a frame that does not fit waits for the next call; a bad frame's error comes
// after the bytes before it, and the frames behind it still decode.
TEST_P(Fixture, ReadBatchTakesTheBufferedFramesAndKeepsErrorsInPlace) {
  a->SetEncryptor(Dec(kKeyB, kIvB), Enc(kKeyA, kIvA));
  auto peer_enc = Enc(kKeyB, kIvB);
  // Frames as a peer sends them: u16 length, then the encrypted bytes.
  auto frame = [&](std::span<const uint8_t> d) {
    std::vector<uint8_t> f(2 + d.size() + kBlock);
    std::size_t len = Encrypt(*peer_enc, f.data() + 2, d.data(), d.size());
    P16(f.data(), uint16_t(len));
    f.resize(2 + len);
    return f;
  };
  std::vector<uint8_t> wire, want;
  for (std::size_t n : {10u, 4000u, 17u, 1u}) {
    auto d = Random(n, uint32_t(n));
    auto f = frame(d);
    wire.insert(wire.end(), f.begin(), f.end());
    want.insert(want.end(), d.begin(), d.end());
  }
  RawWrite(wire);
  std::vector<uint8_t> buf(65536);
  auto n = RunSync(rt, a->ReadBatch(buf));
  ASSERT_TRUE(n);
  ASSERT_EQ(*n, want.size());  // all four frames at once
  EXPECT_TRUE(std::equal(want.begin(), want.end(), buf.begin()));

  // A buffer too small for the rest: the next frames wait, nothing is skipped.
  auto d1 = Random(100, 1), d2 = Random(3000, 2);
  auto f1 = frame(d1), f2 = frame(d2);
  f1.insert(f1.end(), f2.begin(), f2.end());
  RawWrite(f1);
  std::vector<uint8_t> small(1000);
  auto m = RunSync(rt, a->ReadBatch(small));
  ASSERT_TRUE(m);
  ASSERT_EQ(*m, 100u);
  EXPECT_TRUE(std::equal(d1.begin(), d1.end(), small.begin()));
  m = RunSync(rt, a->ReadBatch(small));  // part of the 3000-byte frame, as Read gives it
  ASSERT_TRUE(m);
  ASSERT_EQ(*m, 1000u);
  std::vector<uint8_t> rest(d2.begin(), d2.begin() + 1000);
  while (rest.size() < d2.size()) {
    auto k = RunSync(rt, a->ReadBatch(buf));
    ASSERT_TRUE(k);
    rest.insert(rest.end(), buf.begin(), buf.begin() + *k);
  }
  std::vector<uint8_t> first(small.begin(), small.end());
  EXPECT_TRUE(std::equal(first.begin(), first.end(), d2.begin()));
  EXPECT_EQ(rest, d2);

  // good, bad padding, good: the good bytes, then the error, then the last frame.
  auto g1 = Random(20, 5), g2 = Random(30, 6);
  auto w = frame(g1);
  uint8_t bad[2 + 16] = {16, 0};
  uint8_t plain[16] = {};
  plain[15] = 200;  // more padding than the frame holds
  peer_enc->Run(plain, bad + 2, 16);
  w.insert(w.end(), bad, bad + sizeof bad);
  auto f3 = frame(g2);
  w.insert(w.end(), f3.begin(), f3.end());
  RawWrite(w);
  auto r1 = RunSync(rt, a->ReadBatch(buf));
  ASSERT_TRUE(r1);
  ASSERT_EQ(*r1, 20u);
  EXPECT_TRUE(std::equal(g1.begin(), g1.end(), buf.begin()));
  auto r2 = RunSync(rt, a->ReadBatch(buf));
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error().msg, "invalid padding");
  auto r3 = RunSync(rt, a->ReadBatch(buf));
  ASSERT_TRUE(r3);
  ASSERT_EQ(*r3, 30u);
  EXPECT_TRUE(std::equal(g2.begin(), g2.end(), buf.begin()));
}

INSTANTIATE_TEST_SUITE_P(Threads, Fixture, ::testing::Values(2, 4));
