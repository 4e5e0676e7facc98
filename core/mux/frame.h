#pragma once
// The multiplexer's frame codec: an 8-byte header (version, command, payload
// length u16 LE, stream id u32 LE) followed by the payload. Pure functions over
// bytes; no sockets, errors as values.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "util/error.h"

namespace zv::mux {

inline constexpr uint8_t kVersion = 2;
inline constexpr std::size_t kHeaderSize = 8;
inline constexpr std::size_t kMaxPayload = 65535;
inline constexpr std::size_t kMaxFrameSize = kHeaderSize + kMaxPayload;
inline constexpr std::size_t kUpdPayloadSize = 8;

enum class Cmd : uint8_t {
  kSyn = 0,  // open a stream (empty payload)
  kFin = 1,  // close a stream (empty payload)
  kPsh = 2,  // data
  kNop = 3,  // keep-alive (stream id 0)
  kUpd = 4,  // window update: consumed u32 LE, window u32 LE
};

const char* CmdName(Cmd c);

struct Header {
  uint8_t version = kVersion;
  Cmd cmd = Cmd::kNop;
  uint16_t length = 0;  // payload bytes that follow the header
  uint32_t stream_id = 0;
  bool operator==(const Header&) const = default;
};

// Writes the 8 header bytes to out.
void EncodeHeader(std::span<uint8_t, kHeaderSize> out, const Header& h);
std::array<uint8_t, kHeaderSize> EncodeHeader(const Header& h);

// Error texts of a frame that stops the receiving side.
std::string InvalidVersionText(uint8_t version);  // "invalid protocol version N"
std::string InvalidCommandText(uint8_t cmd);      // "invalid command N"

// Decodes the first 8 bytes of in (which must hold at least 8). A version other
// than 2 or an unknown command is an error.
Result<Header> DecodeHeader(std::span<const uint8_t> in);

// One complete frame found at the start of a byte buffer; payload points into it.
struct FrameView {
  Header header;
  std::span<const uint8_t> payload;
  std::size_t size() const { return kHeaderSize + payload.size(); }
};

// Looks for one whole frame at the start of in. nullopt: more bytes are needed
// (the header or the payload is incomplete). An error: the header is invalid.
Result<std::optional<FrameView>> DecodeFrame(std::span<const uint8_t> in);

struct WindowUpdate {
  uint32_t consumed = 0;  // bytes the receiving application has read so far
  uint32_t window = 0;    // the receiver's window
  bool operator==(const WindowUpdate&) const = default;
};

std::array<uint8_t, kUpdPayloadSize> EncodeUpdate(const WindowUpdate& u);
// The payload must be exactly 8 bytes.
Result<WindowUpdate> ParseUpdate(std::span<const uint8_t> payload);

}  // namespace zv::mux
