#pragma once
// The binary domain list: a 16-byte digest naming this version of the list, a
// 4-byte little-endian name count, then per name a 2-byte little-endian length
// and the name's bytes, back to back.
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace zv::policyroute {

inline constexpr std::size_t kDigestSize = 16;
using Digest = std::array<uint8_t, kDigestSize>;

// The names that follow the count. Every name must be present in full, non-empty
// and at most max_name bytes long (the longest key the database takes); a list
// that breaks any of this is refused whole, so an import never stops half-way
// because of the file.
Result<std::vector<std::string_view>> ParseDomainEntries(std::span<const uint8_t> rest,
                                                         uint32_t count, std::size_t max_name);

struct DomainList {
  Digest digest{};
  std::vector<std::string_view> names;  // views into the parsed bytes
};

// A whole list file in memory (the importer reads it in steps, with the same rules).
Result<DomainList> ParseDomainListFile(std::span<const uint8_t> file, std::size_t max_name);

std::vector<uint8_t> EncodeDomainList(const Digest& digest, std::span<const std::string> names);

// Lower-case hex, the way digests appear in log lines.
std::string HexText(std::span<const uint8_t> bytes);

}  // namespace zv::policyroute
