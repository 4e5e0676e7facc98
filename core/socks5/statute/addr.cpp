/*
 * Converts addresses between their wire bytes, asio's type and text. An IPAddress holds 4 or 16
 * bytes and IPv4 may come in either form, so text, conversions and comparisons of mixed lengths go
 * through To4 or To16 instead of trusting the raw length. MakeAddrSpec and AppendAddrAndPort are
 * the two directions of the address field.
 */
#include "socks5/statute/addr.h"

#include <algorithm>
#include <cstring>

#include "socks5/statute/constants.h"

namespace zv::socks5::statute {

namespace {
constexpr uint8_t kV4MappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
}

IPAddress IPAddress::V4(const uint8_t* four) {
  IPAddress ip;
  std::memcpy(ip.b_.data(), four, 4);
  ip.len_ = 4;
  return ip;
}

IPAddress IPAddress::V4Mapped(const uint8_t* four) {
  IPAddress ip;
  std::memcpy(ip.b_.data(), kV4MappedPrefix, 12);
  std::memcpy(ip.b_.data() + 12, four, 4);
  ip.len_ = 16;
  return ip;
}

IPAddress IPAddress::V6(const uint8_t* sixteen) {
  IPAddress ip;
  std::memcpy(ip.b_.data(), sixteen, 16);
  ip.len_ = 16;
  return ip;
}

IPAddress IPAddress::FromAsio(const asio::ip::address& a) {
  if (a.is_v4()) {
    auto b = a.to_v4().to_bytes();
    return V4(b.data());
  }
  auto b = a.to_v6().to_bytes();
  return V6(b.data());
}

std::optional<IPAddress> IPAddress::Parse(std::string_view text) {
  std::error_code ec;
  auto a = asio::ip::make_address(std::string(text), ec);
  if (ec) return std::nullopt;
  return FromAsio(a);
}

std::optional<std::array<uint8_t, 4>> IPAddress::To4() const {
  std::array<uint8_t, 4> out{};
  if (len_ == 4) {
    std::memcpy(out.data(), b_.data(), 4);
    return out;
  }
  if (len_ == 16 && std::memcmp(b_.data(), kV4MappedPrefix, 12) == 0) {
    std::memcpy(out.data(), b_.data() + 12, 4);
    return out;
  }
  return std::nullopt;
}

std::array<uint8_t, 16> IPAddress::To16() const {
  // The 4-byte form sits at the front of b_, so returning b_ as it is would put the address where
  // the mapped prefix belongs.
  if (len_ == 4) return V4Mapped(b_.data()).b_;
  return b_;  // all zero when empty
}

bool IPAddress::IsUnspecified() const {
  if (len_ == 0) return false;
  if (auto v4 = To4()) return *v4 == std::array<uint8_t, 4>{};
  return std::all_of(b_.begin(), b_.end(), [](uint8_t x) { return x == 0; });
}

bool IPAddress::Equal(const IPAddress& o) const {
  // Two empty addresses are equal, because zero bytes are compared; an empty one differs from any
  // filled one.
  if (len_ == o.len_) return std::memcmp(b_.data(), o.b_.data(), len_) == 0;
  if (len_ == 0 || o.len_ == 0) return false;
  return To16() == o.To16();
}

std::string IPAddress::String() const {
  auto a = ToAsio();
  if (!a) return "<nil>";
  return a->to_string();
}

std::optional<asio::ip::address> IPAddress::ToAsio() const {
  if (len_ == 0) return std::nullopt;
  if (auto v4 = To4()) return asio::ip::address_v4(*v4);
  return asio::ip::address_v6(b_);
}

std::string JoinHostPort(std::string_view host, int port) {
  if (host.find(':') != std::string_view::npos)
    return "[" + std::string(host) + "]:" + std::to_string(port);
  return std::string(host) + ":" + std::to_string(port);
}

std::string AddrSpec::String() const {
  if (!IP.empty()) return JoinHostPort(IP.String(), Port);
  return JoinHostPort(FQDN, Port);
}

AddrSpec AddrSpec::FromAddr(const zv::Addr& a) {
  AddrSpec s;
  s.IP = IPAddress::FromAsio(a.ip);
  s.Port = a.port;
  // An IPv4-mapped IPv6 address, as a dual-stack socket reports for an IPv4 peer, counts as IPv4
  // here and goes out with 4 bytes.
  s.AddrType = s.IP.To4() ? ATYPIPv4 : ATYPIPv6;
  return s;
}

void AppendAddrAndPort(std::vector<uint8_t>& out, const AddrSpec& a) {
  switch (a.AddrType) {
    case ATYPIPv4: {
      auto v4 = a.IP.To4().value_or(std::array<uint8_t, 4>{});
      out.insert(out.end(), v4.begin(), v4.end());
      break;
    }
    case ATYPIPv6: {
      auto v6 = a.IP.To16();
      out.insert(out.end(), v6.begin(), v6.end());
      break;
    }
    case ATYPDomain: {
      // A name longer than one length byte can say is cut, so the framing stays sound.
      std::size_t n = std::min<std::size_t>(a.FQDN.size(), 255);
      out.push_back(uint8_t(n));
      out.insert(out.end(), a.FQDN.begin(), a.FQDN.begin() + n);
      break;
    }
    default:
      break;
  }
  // The port goes out high byte first: 1080 is 0x0438 and becomes 04 38.
  out.push_back(uint8_t(a.Port >> 8));
  out.push_back(uint8_t(a.Port));
}

AddrSpec MakeAddrSpec(uint8_t atyp, std::span<const uint8_t> addr, uint16_t port) {
  AddrSpec s;
  s.AddrType = atyp;
  s.Port = port;
  // An IP field whose length doesn't fit its ATYP leaves IP empty, and an unknown ATYP leaves both
  // IP and FQDN empty; neither is reported as an error.
  if (atyp == ATYPIPv4 && addr.size() == 4)
    s.IP = IPAddress::V4Mapped(addr.data());
  else if (atyp == ATYPIPv6 && addr.size() == 16)
    s.IP = IPAddress::V6(addr.data());
  else if (atyp == ATYPDomain)
    s.FQDN.assign(addr.begin(), addr.end());
  return s;
}

}  // namespace zv::socks5::statute
