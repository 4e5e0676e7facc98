#pragma once
// The binary range file: a 4-byte little-endian entry count, then per entry
// four address bytes in network order and one prefix length (0 to 32).
// Bytes after the counted entries are not read.
#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "util/error.h"

namespace zv::policyroute {

struct CidrEntry {
  std::array<uint8_t, 4> network{};
  uint8_t prefix = 0;
  bool operator==(const CidrEntry&) const = default;
};

inline constexpr std::size_t kCidrHeaderSize = 4;
inline constexpr std::size_t kCidrEntrySize = 5;

// The entry count of the header; fails when the file is shorter than 4 bytes.
Result<uint32_t> CidrFileCount(std::span<const uint8_t> file);

// Every entry of the file. A file whose entries end before the count says, or
// that holds a prefix length above 32, is refused as a whole: a partial range
// set would send some of the listed networks through the tunnel unnoticed.
Result<std::vector<CidrEntry>> ParseCidrFile(std::span<const uint8_t> file);

std::vector<uint8_t> EncodeCidrFile(std::span<const CidrEntry> entries);

}  // namespace zv::policyroute
