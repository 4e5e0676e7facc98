// The domain list parser: the same rules the importer applies before it writes a name.
#include <cstdlib>

#include "policyroute/domain_file.h"

using namespace zv::policyroute;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  constexpr std::size_t kMaxName = 511;  // the store's key limit
  auto list = ParseDomainListFile(std::span<const uint8_t>(data, size), kMaxName);
  if (!list) return 0;
  std::vector<std::string> names;
  for (auto n : list->names) {
    if (n.empty() || n.size() > kMaxName) std::abort();
    if (n.data() < reinterpret_cast<const char*>(data) ||
        n.data() + n.size() > reinterpret_cast<const char*>(data) + size)
      std::abort();
    names.emplace_back(n);
  }
  // Accepted lists re-encode to their counted part, byte for byte.
  auto again = EncodeDomainList(list->digest, names);
  if (again.size() > size || !std::equal(again.begin(), again.end(), data)) std::abort();
  return 0;
}
