/*
 * Converts frame headers and window updates between structs and their wire bytes. For received
 * data DecodeFrame waits until a full header is there, has DecodeHeader check version and command,
 * and only then uses the length to cut out the payload. Nothing is kept between calls, so a caller
 * with a partial frame calls again with the same bytes and more.
 */
#include "mux/frame.h"

#include "util/bytes.h"

namespace zv::mux {

const char* CmdName(Cmd c) {
  switch (c) {
    case Cmd::kSyn:
      return "SYN";
    case Cmd::kFin:
      return "FIN";
    case Cmd::kPsh:
      return "PSH";
    case Cmd::kNop:
      return "NOP";
    case Cmd::kUpd:
      return "UPD";
  }
  return "?";
}

void EncodeHeader(std::span<uint8_t, kHeaderSize> out, const Header& h) {
  out[0] = h.version;
  out[1] = uint8_t(h.cmd);
  P16(out.data() + 2, h.length);
  P32(out.data() + 4, h.stream_id);
}

std::array<uint8_t, kHeaderSize> EncodeHeader(const Header& h) {
  // Left uninitialised because the call fills all 8 bytes: 1 + 1 + 2 + 4.
  std::array<uint8_t, kHeaderSize> out;
  EncodeHeader(std::span<uint8_t, kHeaderSize>(out), h);
  return out;
}

std::string InvalidVersionText(uint8_t version) {
  return "invalid protocol version " + std::to_string(version);
}
std::string InvalidCommandText(uint8_t cmd) { return "invalid command " + std::to_string(cmd); }

Result<Header> DecodeHeader(std::span<const uint8_t> in) {
  if (in.size() < kHeaderSize) return Err("short frame header");
  if (in[0] != kVersion) return Err(InvalidVersionText(in[0]));
  // One comparison is enough as long as the commands run from 0 without gaps and kUpd stays the
  // last.
  if (in[1] > uint8_t(Cmd::kUpd)) return Err(InvalidCommandText(in[1]));
  return Header{in[0], Cmd(in[1]), U16(in.data() + 2), U32(in.data() + 4)};
}

Result<std::optional<FrameView>> DecodeFrame(std::span<const uint8_t> in) {
  if (in.size() < kHeaderSize) return std::optional<FrameView>{};
  auto h = DecodeHeader(in);
  if (!h) return Err(h.error());
  // The size check above keeps this subtraction from wrapping. With length 5, 12 bytes leave 4 and
  // more are needed; 13 complete the frame.
  if (in.size() - kHeaderSize < h->length) return std::optional<FrameView>{};
  return std::optional<FrameView>{FrameView{*h, in.subspan(kHeaderSize, h->length)}};
}

std::array<uint8_t, kUpdPayloadSize> EncodeUpdate(const WindowUpdate& u) {
  std::array<uint8_t, kUpdPayloadSize> out;
  P32(out.data(), u.consumed);
  P32(out.data() + 4, u.window);
  return out;
}

Result<WindowUpdate> ParseUpdate(std::span<const uint8_t> payload) {
  if (payload.size() != kUpdPayloadSize)
    return Err("window update of " + std::to_string(payload.size()) + " bytes, want 8");
  return WindowUpdate{U32(payload.data()), U32(payload.data() + 4)};
}

}  // namespace zv::mux
