/*
 * Pins down the mux wire format and the limits of a session's settings, with no connection or
 * runtime involved. Headers and window updates are encoded, compared byte for byte and decoded
 * back, so a matching mistake in encoder and decoder still shows. Frame decoding has three
 * outcomes that callers must tell apart: an error, success with no frame yet, and success with a
 * whole frame. The settings are checked as defaults first, then with one field spoiled at a time.
 */
#include "mux/frame.h"

#include <gtest/gtest.h>

#include <vector>

#include "mux/config.h"

using namespace zv;
using namespace zv::mux;

TEST(MuxFrame, HeaderBytesAreLittleEndian) {
  // Layout: version, command, 16-bit payload length, 32-bit stream id. The length 0x1234 therefore
  // goes out as 34 12.
  auto h = EncodeHeader(Header{2, Cmd::kPsh, 0x1234, 0x0A0B0C0D});
  EXPECT_EQ(std::vector<uint8_t>(h.begin(), h.end()),
            (std::vector<uint8_t>{0x02, 0x02, 0x34, 0x12, 0x0D, 0x0C, 0x0B, 0x0A}));
  auto d = DecodeHeader(h);
  ASSERT_TRUE(d);
  EXPECT_EQ(*d, (Header{2, Cmd::kPsh, 0x1234, 0x0A0B0C0D}));
}

TEST(MuxFrame, DecodeHeaderTable) {
  struct Case {
    std::vector<uint8_t> in;
    bool ok;
    std::string err;
    Header want;
  } cases[] = {
      {{2, 0, 0, 0, 3, 0, 0, 0}, true, "", {2, Cmd::kSyn, 0, 3}},
      {{2, 1, 0, 0, 5, 0, 0, 0}, true, "", {2, Cmd::kFin, 0, 5}},
      {{2, 3, 0, 0, 0, 0, 0, 0}, true, "", {2, Cmd::kNop, 0, 0}},
      {{2, 4, 8, 0, 7, 0, 0, 0}, true, "", {2, Cmd::kUpd, 8, 7}},
      {{2, 2, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, true, "", {2, Cmd::kPsh, 65535, 0xFFFFFFFF}},
      {{1, 2, 0, 0, 3, 0, 0, 0}, false, "invalid protocol version 1", {}},
      {{0xFF, 0, 0, 0, 0, 0, 0, 0}, false, "invalid protocol version 255", {}},
      {{2, 5, 0, 0, 3, 0, 0, 0}, false, "invalid command 5", {}},
      {{2, 0xFF, 0, 0, 3, 0, 0, 0}, false, "invalid command 255", {}},
      {{2, 2, 0}, false, "short frame header", {}},
  };
  for (auto& c : cases) {
    auto r = DecodeHeader(c.in);
    // Stops the test on a mismatch, because the branches below read either the value or the error,
    // and only one of them exists.
    ASSERT_EQ(bool(r), c.ok) << c.err;
    if (c.ok) {
      EXPECT_EQ(*r, c.want);
    } else {
      EXPECT_EQ(r.error().msg, c.err);
    }
  }
}

TEST(MuxFrame, DecodeFrameWaitsForWholeFrame) {
  std::vector<uint8_t> bytes{2,   2,   5, 0, 3, 0, 0, 0, 'h', 'e', 'l',
                             'l', 'o', 2, 3, 0, 0, 0, 0, 0,   0};
  // The first frame takes 8 header bytes plus 5 of payload, so every cut from 0 to 12 is
  // incomplete: a success holding no frame, not an error.
  for (std::size_t cut = 0; cut < 13; ++cut) {
    auto r = DecodeFrame(std::span<const uint8_t>(bytes.data(), cut));
    ASSERT_TRUE(r) << cut;
    EXPECT_FALSE(r->has_value()) << cut;
  }
  auto r = DecodeFrame(bytes);
  ASSERT_TRUE(r && r->has_value());
  EXPECT_EQ((*r)->header.cmd, Cmd::kPsh);
  EXPECT_EQ(std::string((*r)->payload.begin(), (*r)->payload.end()), "hello");
  EXPECT_EQ((*r)->size(), 13u);
  // The first frame's size, 13, is the offset at which the next one starts.
  auto nop = DecodeFrame(std::span<const uint8_t>(bytes).subspan(13));
  ASSERT_TRUE(nop && nop->has_value());
  EXPECT_EQ((*nop)->header.cmd, Cmd::kNop);
  EXPECT_TRUE((*nop)->payload.empty());
  // An invalid header is an error as soon as its 8 bytes are there.
  std::vector<uint8_t> bad{3, 2, 0xFF, 0xFF, 1, 0, 0, 0};
  // The length field claims 65535 payload bytes and none are present, so checking completeness
  // before validity would give an empty success here.
  auto b = DecodeFrame(bad);
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().msg, "invalid protocol version 3");
}

TEST(MuxFrame, UpdatePayload) {
  // The consumed count comes first, then the window: 2097152 is 0x00200000, sent as 00 00 20 00.
  auto p = EncodeUpdate(WindowUpdate{0x01020304, 2097152});
  EXPECT_EQ(std::vector<uint8_t>(p.begin(), p.end()),
            (std::vector<uint8_t>{0x04, 0x03, 0x02, 0x01, 0x00, 0x00, 0x20, 0x00}));
  auto u = ParseUpdate(p);
  ASSERT_TRUE(u);
  EXPECT_EQ(*u, (WindowUpdate{0x01020304, 2097152}));
  std::vector<uint8_t> short_p(7), long_p(9);
  EXPECT_FALSE(ParseUpdate(short_p));
  EXPECT_FALSE(ParseUpdate(long_p));
}

TEST(MuxConfig, DefaultsAndVerification) {
  Config c;
  EXPECT_EQ(c.version, 2);
  EXPECT_EQ(c.keep_alive_interval, std::chrono::seconds(8));
  EXPECT_EQ(c.keep_alive_timeout, std::chrono::seconds(30));
  EXPECT_EQ(c.max_frame_size, 65535u);
  EXPECT_EQ(c.max_receive_buffer, 4194304u);
  EXPECT_EQ(c.max_stream_buffer, 2097152u);
  EXPECT_EQ(c.initial_peer_window, 262144u);
  EXPECT_TRUE(VerifyConfig(c));
  // The time-out of 1 s is below the default 8 s interval, and a frame size of 65536 no longer
  // fits the 16-bit length.
  struct Case {
    void (*mutate)(Config&);
  } bad[] = {
      {[](Config& c) { c.version = 1; }},
      {[](Config& c) { c.keep_alive_interval = {}; }},
      {[](Config& c) { c.keep_alive_timeout = std::chrono::seconds(1); }},
      {[](Config& c) { c.max_frame_size = 0; }},
      {[](Config& c) { c.max_frame_size = 65536; }},
      {[](Config& c) { c.max_receive_buffer = 0; }},
      {[](Config& c) { c.max_stream_buffer = c.max_receive_buffer + 1; }},
      {[](Config& c) { c.initial_peer_window = 0; }},
  };
  for (std::size_t i = 0; i < std::size(bad); ++i) {
    // A fresh default for each case, so that a rejection can come only from the one changed field.
    Config b;
    bad[i].mutate(b);
    EXPECT_FALSE(VerifyConfig(b)) << i;
  }
}
