#pragma once
// Addresses as SOCKS5 carries them: an IP address of 4 or 16 bytes, or a domain
// name, with a port; and the address field of requests, replies and datagrams.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "util/asio_util.h"
#include "util/connection.h"
#include "util/error.h"

namespace zv::socks5::statute {

// An IP address held as 4 or 16 bytes (or none). IPv4 taken off the wire is
// kept in its 16-byte IPv4-mapped form; comparisons and the text form treat the
// two forms of one IPv4 address alike.
class IPAddress {
 public:
  IPAddress() = default;
  static IPAddress V4(const uint8_t* four);               // 4-byte form
  static IPAddress V4Mapped(const uint8_t* four);         // 16-byte form
  static IPAddress V6(const uint8_t* sixteen);            // 16-byte form
  static IPAddress FromAsio(const asio::ip::address& a);  // 4 bytes for IPv4
  static std::optional<IPAddress> Parse(std::string_view text);

  bool empty() const { return len_ == 0; }
  std::size_t size() const { return len_; }
  std::span<const uint8_t> bytes() const { return {b_.data(), len_}; }

  // The 4-byte form when this is an IPv4 address in either form.
  std::optional<std::array<uint8_t, 4>> To4() const;
  // The 16-byte form (IPv4 mapped); all zero when empty.
  std::array<uint8_t, 16> To16() const;
  bool IsUnspecified() const;
  bool Equal(const IPAddress& o) const;
  // Dotted form for IPv4 (either form), RFC 5952 form for IPv6, "<nil>" when empty.
  std::string String() const;
  std::optional<asio::ip::address> ToAsio() const;

 private:
  std::array<uint8_t, 16> b_{};
  std::size_t len_ = 0;
};

struct AddrSpec {
  std::string FQDN;
  IPAddress IP;
  int Port = 0;
  uint8_t AddrType = 0;

  // "ip:port" ("[ip]:port" when the IP's text has a colon); the FQDN takes the
  // IP's place when there is no IP.
  std::string String() const;

  // The address of a connection end: ATYP 1 for IPv4, 4 for IPv6.
  static AddrSpec FromAddr(const zv::Addr& a);
};

// Host and port joined, the host in brackets when it contains a colon.
std::string JoinHostPort(std::string_view host, int port);

// Appends ATYP-dependent address bytes and the port: for ATYP 1 the 4-byte form
// of the IP (zeros when it has none), for ATYP 4 the 16-byte form, for ATYP 3 the
// name's length byte and the name (at most 255 bytes of it); nothing for any
// other ATYP. The ATYP byte itself is not written.
void AppendAddrAndPort(std::vector<uint8_t>& out, const AddrSpec& a);

// Builds an AddrSpec from ATYP and the address field bytes (without the port):
// ATYP 1 is held in 16-byte form.
AddrSpec MakeAddrSpec(uint8_t atyp, std::span<const uint8_t> addr, uint16_t port);

}  // namespace zv::socks5::statute
