// The direct-range file parser and the range set built from what it accepts.
#include <cstdlib>

#include "policyroute/cidr_file.h"
#include "policyroute/cidr_set.h"

using namespace zv::policyroute;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto entries = ParseCidrFile(std::span<const uint8_t>(data, size));
  if (!entries) return 0;
  // Accepted files re-encode to their counted part, byte for byte.
  auto again = EncodeCidrFile(*entries);
  if (again.size() > size || !std::equal(again.begin(), again.end(), data)) std::abort();
  CidrSet set;
  for (const auto& e : *entries) {
    if (!set.InsertV4(e.network, e.prefix)) std::abort();  // the parser let nothing invalid through
  }
  for (const auto& e : *entries) {
    // Every stored network contains its own address.
    if (!set.Contains(asio::ip::address_v4(e.network))) std::abort();
  }
  return 0;
}
