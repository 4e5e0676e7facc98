/*
 * Turns the bytes of a domain list into name views, and a digest with names back into bytes. The
 * whole-file parser takes the digest and the count off the front and hands the remainder to the
 * entry parser, which stops at the first bad entry. The parsed names point into the caller's
 * buffer, so that buffer must outlive them.
 */
#include "policyroute/domain_file.h"

#include <spdlog/fmt/fmt.h>

#include <algorithm>

#include "util/bytes.h"

namespace zv::policyroute {

Result<std::vector<std::string_view>> ParseDomainEntries(std::span<const uint8_t> rest,
                                                         uint32_t count, std::size_t max_name) {
  // The smallest legal entry takes three bytes, a 2-byte length and one character, hence the
  // division by 3 below.
  std::vector<std::string_view> names;
  // The count comes from the file: never reserve more than the bytes can hold.
  names.reserve(std::min<std::size_t>(count, rest.size() / 3));
  // pos never passes rest.size(), so the unsigned subtractions below cannot wrap around.
  std::size_t pos = 0;
  for (uint32_t k = 0; k < count; ++k) {
    if (rest.size() - pos < 2)
      return Err(fmt::format("entry {} of {} ends past the end of the file", k, count));
    const std::size_t len = U16(rest.data() + pos);
    pos += 2;
    if (rest.size() - pos < len)
      return Err(fmt::format("entry {} of {} ends past the end of the file", k, count));
    if (len == 0) return Err(fmt::format("entry {} has an empty name", k));
    if (len > max_name)
      return Err(fmt::format("entry {} is {} bytes long, above the limit of {}", k, len, max_name));
    names.emplace_back(reinterpret_cast<const char*>(rest.data() + pos), len);
    pos += len;
  }
  return names;
}

Result<DomainList> ParseDomainListFile(std::span<const uint8_t> file, std::size_t max_name) {
  DomainList out;
  // A file that ends exactly where a field should start gives "EOF", one cut inside a field
  // "unexpected EOF": 16 bytes give the first for the count, 18 the second.
  if (file.size() < kDigestSize) return Err(file.empty() ? "EOF" : "unexpected EOF");
  std::copy_n(file.begin(), kDigestSize, out.digest.begin());
  if (file.size() < kDigestSize + 4)
    return Err(file.size() == kDigestSize ? "EOF" : "unexpected EOF");
  const uint32_t count = U32(file.data() + kDigestSize);
  auto names = ParseDomainEntries(file.subspan(kDigestSize + 4), count, max_name);
  if (!names) return Err(names.error());
  out.names = std::move(*names);
  return out;
}

std::vector<uint8_t> EncodeDomainList(const Digest& digest, std::span<const std::string> names) {
  std::vector<uint8_t> out(digest.begin(), digest.end());
  out.resize(kDigestSize + 4);
  P32(out.data() + kDigestSize, uint32_t(names.size()));
  for (const auto& n : names) {
    // An offset, not a pointer, because the resize may move the buffer.
    const std::size_t at = out.size();
    out.resize(at + 2);
    P16(out.data() + at, uint16_t(n.size()));
    out.insert(out.end(), n.begin(), n.end());
  }
  return out;
}

std::string HexText(std::span<const uint8_t> bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  s.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    s.push_back(kHex[b >> 4]);
    s.push_back(kHex[b & 15]);
  }
  return s;
}

}  // namespace zv::policyroute
