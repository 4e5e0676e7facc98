#pragma once
// The set of address ranges that go out directly: one prefix tree per address
// family. It is filled once while the router is built and only read afterwards,
// so lookups from many flow tasks need no lock.
#include <spdlog/fmt/fmt.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "util/asio_util.h"
#include "util/error.h"

namespace zv::policyroute {

// A binary prefix tree over addresses of `Bytes` bytes. A node marked terminal
// ends a stored network; an address is contained when its walk meets one.
template <std::size_t Bytes>
class PrefixTree {
 public:
  static constexpr int kBits = int(Bytes * 8);
  using Key = std::array<uint8_t, Bytes>;

  PrefixTree() { nodes_.push_back({}); }

  Result<void> Insert(const Key& network, int prefix) {
    if (prefix < 0 || prefix > kBits)
      return Err(fmt::format("invalid prefix length {} (0 to {})", prefix, kBits));
    uint32_t n = 0;
    for (int depth = 0; depth < prefix; ++depth) {
      // A shorter stored network already covers everything below it.
      if (nodes_[n].terminal) return {};
      int bit = Bit(network, depth);
      if (nodes_[n].child[bit] == 0) {
        nodes_[n].child[bit] = uint32_t(nodes_.size());
        nodes_.push_back({});
      }
      n = nodes_[n].child[bit];
    }
    nodes_[n].terminal = true;
    ++count_;
    return {};
  }

  bool Contains(const Key& addr) const {
    uint32_t n = 0;
    for (int depth = 0;; ++depth) {
      if (nodes_[n].terminal) return true;
      if (depth == kBits) return false;
      uint32_t next = nodes_[n].child[Bit(addr, depth)];
      if (next == 0) return false;
      n = next;
    }
  }

  std::size_t Count() const { return count_; }

 private:
  struct Node {
    uint32_t child[2] = {0, 0};  // 0 = absent (the root is never anyone's child)
    bool terminal = false;
  };
  static int Bit(const Key& k, int i) { return (k[i / 8] >> (7 - i % 8)) & 1; }

  std::vector<Node> nodes_;
  std::size_t count_ = 0;
};

class CidrSet {
 public:
  // Inserts a.b.c.d/prefix; host bits of the address are ignored.
  Result<void> InsertV4(std::array<uint8_t, 4> network, int prefix);
  // An IPv4 address (plain or IPv4-mapped IPv6) is looked up in the IPv4 tree,
  // any other IPv6 address in the IPv6 tree.
  bool Contains(const asio::ip::address& ip) const;
  std::size_t Count() const { return v4_.Count() + v6_.Count(); }

 private:
  PrefixTree<4> v4_;
  PrefixTree<16> v6_;  // never filled: the range files hold IPv4 networks only
};

// "a.b.c.d/n", the way a network is written in log lines.
std::string NetworkText(std::array<uint8_t, 4> network, int prefix);

}  // namespace zv::policyroute
