#pragma once
// The UDP datagram of an association: RSV(2) FRAG(1) ATYP(1) DST.ADDR DST.PORT DATA.
#include <cstdint>
#include <span>
#include <vector>

#include "socks5/statute/addr.h"
#include "socks5/statute/constants.h"
#include "util/error.h"

namespace zv::socks5::statute {

struct Datagram {
  uint16_t RSV = 0;
  uint8_t Frag = 0;
  AddrSpec DstAddr;
  std::span<const uint8_t> Data;  // a view into the bytes it was parsed from

  static Datagram New(AddrSpec dst, std::span<const uint8_t> data);

  // RSV (high byte written as 0, low byte from RSV), FRAG, ATYP, the address in
  // the form of its ATYP, the port and, when asked, the data. An ATYP other than
  // 1, 3, 4 fails with "invalid address type: <n>" (parsing never yields one).
  Result<std::vector<uint8_t>> values(bool with_data) const;
  Result<std::vector<uint8_t>> Header() const { return values(false); }
  Result<std::vector<uint8_t>> Bytes() const { return values(true); }
};

// RSV and FRAG are not checked (a fragment is taken as a whole datagram). Too
// few bytes fail with "datagram to short": under 10 bytes; for a name, unless
// at least one data byte follows the port; for IPv6, under 23 bytes. An IPv4
// datagram may carry no data. An unknown ATYP fails with ErrUnrecognizedAddrType.
Result<Datagram> ParseDatagram(std::span<const uint8_t> b);

}  // namespace zv::socks5::statute
