/*
 * Writes and reads the header that opens a tunnel stream. EncodeDestHeader builds it from a
 * Destination whose alternative must match the protocol number, and returns an error otherwise.
 * ReadDestHeader first reads two bytes, since they decide how much follows, then asks for just the
 * rest of the header, leaving the payload behind it for the caller.
 */
#include "ksocks/desthdr.h"

#include <cstring>

#include "util/bytes.h"

namespace zv::ksocks {

Result<std::vector<uint8_t>> EncodeDestHeader(int proto, const Destination& dst) {
  if (proto == PROXY_TCP || proto == PROXY_UDP) {
    const auto* a = std::get_if<Addr>(&dst);
    if (!a) return Err("destination is not an address");
    std::vector<uint8_t> h(8);
    h[0] = uint8_t(proto);
    h[1] = 4;
    // An address without an IPv4 form goes out as 0.0.0.0.
    asio::ip::address_v4 v4;
    if (a->ip.is_v4()) {
      v4 = a->ip.to_v4();
    } else if (a->ip.is_v6() && a->ip.to_v6().is_v4_mapped()) {
      v4 = asio::ip::make_address_v4(asio::ip::v4_mapped, a->ip.to_v6());
    }
    auto b = v4.to_bytes();
    std::memcpy(h.data() + 2, b.data(), 4);
    P16(h.data() + 6, a->port);
    return h;
  }
  if (proto == PROXY_DOMAIN) {
    const auto* d = std::get_if<ProxyDomainUnit>(&dst);
    if (!d) return Err("destination is not a host name");
    if (d->Addr.size() > kMaxDomainAddr) return Err("domain address too long: " + std::to_string(d->Addr.size()));
    // For "example.com:443" over tcp the header is 19 bytes: 12 06 0F 00, then the 15 characters.
    std::vector<uint8_t> h(4 + d->Addr.size());
    h[0] = PROXY_DOMAIN;
    // Any spelling other than these two, "Tcp" included, is encoded as UDP.
    h[1] = (d->Proto == "tcp" || d->Proto == "TCP") ? PROXY_TCP : PROXY_UDP;
    P16(h.data() + 2, uint16_t(d->Addr.size()));
    std::memcpy(h.data() + 4, d->Addr.data(), d->Addr.size());
    return h;
  }
  return Err("unknown proxy protocol " + std::to_string(proto));
}

Task<Result<DecodedDest>> ReadDestHeader(Connection& c) {
  uint8_t head[4];
  if (auto r = co_await ReadFull(c, std::span(head, 2)); !r) co_return Err(r.error());
  DecodedDest out;
  if (head[0] == PROXY_TCP || head[0] == PROXY_UDP) {
    if (head[1] != 4) co_return Err("unsupported address type " + std::to_string(head[1]));
    uint8_t rest[6];
    if (auto r = co_await ReadFull(c, rest); !r) co_return Err(r.error());
    asio::ip::address_v4 ip({rest[0], rest[1], rest[2], rest[3]});
    out.udp = head[0] == PROXY_UDP;
    out.address = ip.to_string() + ":" + std::to_string(U16(rest + 4));
    co_return out;
  }
  if (head[0] == PROXY_DOMAIN) {
    if (auto r = co_await ReadFull(c, std::span(head + 2, 2)); !r) co_return Err(r.error());
    std::size_t n = U16(head + 2);
    // Checked before the string is allocated, so the peer's length field can ask for 252 bytes at
    // most.
    if (n == 0 || n > kMaxDomainAddr) co_return Err("invalid domain length " + std::to_string(n));
    std::string addr(n, '\0');
    if (auto r = co_await ReadFull(c, std::span(reinterpret_cast<uint8_t*>(addr.data()), n)); !r)
      co_return Err(r.error());
    // Mirrors the encoder: whatever is not 06 counts as UDP.
    out.udp = head[1] != PROXY_TCP;
    out.address = std::move(addr);
    co_return out;
  }
  co_return Err("unknown destination type " + std::to_string(head[0]));
}

}  // namespace zv::ksocks
