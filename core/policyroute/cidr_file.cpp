/*
 * Converts between the bytes of a range file and a vector of entries. Parsing compares the file
 * size with the header's count before it touches an entry, so the loop can step through the bytes
 * without bounds checks.
 */
#include "policyroute/cidr_file.h"

#include <spdlog/fmt/fmt.h>

#include "util/bytes.h"

namespace zv::policyroute {

Result<uint32_t> CidrFileCount(std::span<const uint8_t> file) {
  if (file.size() < kCidrHeaderSize)
    return Err(fmt::format("file of {} bytes is shorter than its 4-byte entry count", file.size()));
  return U32(file.data());
}

Result<std::vector<CidrEntry>> ParseCidrFile(std::span<const uint8_t> file) {
  auto count = CidrFileCount(file);
  if (!count) return Err(count.error());
  // Computed in 64 bits so that a huge count cannot wrap: 2 entries need 4 + 2 * 5 = 14 bytes,
  // 4294967295 need 21474836479.
  const uint64_t need = kCidrHeaderSize + uint64_t(*count) * kCidrEntrySize;
  if (file.size() < need)
    return Err(fmt::format("file counts {} entries but holds only {} complete ones", *count,
                           (file.size() - kCidrHeaderSize) / kCidrEntrySize));
  std::vector<CidrEntry> out;
  // Comes after the size check, so a false count in a short file cannot make this reserve
  // gigabytes.
  out.reserve(*count);
  const uint8_t* p = file.data() + kCidrHeaderSize;
  for (uint32_t k = 0; k < *count; ++k, p += kCidrEntrySize) {
    CidrEntry e;
    std::copy(p, p + 4, e.network.begin());
    e.prefix = p[4];
    if (e.prefix > 32)
      return Err(fmt::format("entry {} ({}.{}.{}.{}) has prefix length {}, above 32", k,
                             e.network[0], e.network[1], e.network[2], e.network[3], e.prefix));
    out.push_back(e);
  }
  return out;
}

std::vector<uint8_t> EncodeCidrFile(std::span<const CidrEntry> entries) {
  std::vector<uint8_t> out(kCidrHeaderSize + entries.size() * kCidrEntrySize);
  P32(out.data(), uint32_t(entries.size()));
  uint8_t* p = out.data() + kCidrHeaderSize;
  for (const auto& e : entries) {
    std::copy(e.network.begin(), e.network.end(), p);
    p[4] = e.prefix;
    p += kCidrEntrySize;
  }
  return out;
}

}  // namespace zv::policyroute
