/*
 * Converts UDP association datagrams to and from bytes, with the address type choosing the layout.
 * Payloads are not copied on the way in: New keeps the caller's span and ParseDatagram points into
 * its input, so those bytes must outlive the Datagram. Only values, behind Header and Bytes,
 * copies into a vector of its own.
 */
#include "socks5/statute/datagram.h"

namespace zv::socks5::statute {

namespace {
Error TooShort() { return Error{"datagram to short"}; }
// Big-endian: 0x1F 0x90 gives 8080. The caller must have checked that both bytes exist.
uint16_t Port(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
}  // namespace

Datagram Datagram::New(AddrSpec dst, std::span<const uint8_t> data) {
  Datagram d;
  d.DstAddr = std::move(dst);
  d.Data = data;
  return d;
}

Result<std::vector<uint8_t>> Datagram::values(bool with_data) const {
  uint8_t atyp = DstAddr.AddrType;
  if (atyp != ATYPIPv4 && atyp != ATYPDomain && atyp != ATYPIPv6)
    return Err("invalid address type: " + std::to_string(atyp));
  std::vector<uint8_t> out{0, uint8_t(RSV), Frag, atyp};
  AppendAddrAndPort(out, DstAddr);
  if (with_data) out.insert(out.end(), Data.begin(), Data.end());
  return out;
}

Result<Datagram> ParseDatagram(std::span<const uint8_t> b) {
  // Ten is the full IPv4 header (4 + 4 + 2), so that case needs no further check, and b[4] is
  // readable for a name.
  if (b.size() < 10) return Err(TooShort());
  Datagram d;
  d.RSV = uint16_t(b[0] << 8 | b[1]);
  d.Frag = b[2];
  uint8_t atyp = b[3];
  std::size_t data_at = 0;
  switch (atyp) {
    case ATYPIPv4:
      d.DstAddr = MakeAddrSpec(atyp, b.subspan(4, 4), Port(&b[8]));
      data_at = 10;
      break;
    case ATYPDomain: {
      std::size_t l = b[4];
      // The header of a name takes 4 + 1 + l + 2 bytes: with l = 9 a 16-byte datagram is refused
      // and a 17-byte one has its data at 16.
      if (l + 7 >= b.size()) return Err(TooShort());
      d.DstAddr = MakeAddrSpec(atyp, b.subspan(5, l), Port(&b[5 + l]));
      data_at = l + 7;
      break;
    }
    case ATYPIPv6:
      if (b.size() < 23) return Err(TooShort());
      d.DstAddr = MakeAddrSpec(atyp, b.subspan(4, 16), Port(&b[20]));
      data_at = 22;
      break;
    default:
      return Err(ErrUnrecognizedAddrType());
  }
  d.Data = b.subspan(data_at);
  return d;
}

}  // namespace zv::socks5::statute
