/*
 * Sends inserts and lookups to the tree of the matching address family, and formats networks as
 * text.
 */
#include "policyroute/cidr_set.h"

namespace zv::policyroute {

Result<void> CidrSet::InsertV4(std::array<uint8_t, 4> network, int prefix) {
  return v4_.Insert(network, prefix);
}

bool CidrSet::Contains(const asio::ip::address& ip) const {
  if (ip.is_v4()) return v4_.Contains(ip.to_v4().to_bytes());
  auto v6 = ip.to_v6();
  if (v6.is_v4_mapped())
    return v4_.Contains(asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_bytes());
  return v6_.Contains(v6.to_bytes());
}

std::string NetworkText(std::array<uint8_t, 4> network, int prefix) {
  return fmt::format("{}.{}.{}.{}/{}", network[0], network[1], network[2], network[3], prefix);
}

}  // namespace zv::policyroute
