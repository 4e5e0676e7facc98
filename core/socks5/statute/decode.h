#pragma once
// Every SOCKS5 stream message is read in steps of an exact size, so a message
// is never read past its end (a client may send its request right behind its
// method request). A decoder knows the steps; the two drivers below feed it
// either from a byte span (a pure codec: bytes in, value or error out) or from
// a connection. Both give the same value and the same error texts, as if the
// span were a stream ending where the span ends.
//
// A decoder D has:
//   using Value = ...;
//   std::size_t Want() const;                        // next step's size, 0 when complete
//   Result<void> Feed(std::span<const uint8_t> b);   // exactly Want() bytes
//   Error ReadError(const Error& e) const;           // a read failure at the current step
//   Value Take();
#include <array>
#include <span>

#include "util/connection.h"
#include "util/error.h"

namespace zv::socks5::statute {

// The largest step any decoder asks for (a length-prefixed name and a port).
inline constexpr std::size_t kMaxStep = 257;

inline Error UnexpectedEofError() { return Error{"unexpected EOF", Errc::kEof}; }

template <class D>
Result<typename D::Value> DecodeBytes(D d, std::span<const uint8_t> in,
                                      std::size_t* used = nullptr) {
  std::size_t off = 0;
  while (std::size_t want = d.Want()) {
    std::size_t left = in.size() - off;
    if (left < want) return Err(d.ReadError(left > 0 ? UnexpectedEofError() : EofError()));
    if (auto r = d.Feed(in.subspan(off, want)); !r) return Err(r.error());
    off += want;
  }
  if (used) *used = off;
  return d.Take();
}

template <class D>
Task<Result<typename D::Value>> DecodeStream(D d, Connection& c) {
  std::array<uint8_t, kMaxStep> step;
  while (std::size_t want = d.Want()) {
    std::size_t got = 0;
    int empty_reads = 0;
    while (got < want) {
      auto n = co_await c.Read(std::span<uint8_t>(step.data() + got, want - got));
      if (!n) {
        Error e = n.error();
        if (got > 0 && e.is(Errc::kEof)) e = UnexpectedEofError();
        co_return Err(d.ReadError(e));
      }
      if (*n == 0 && ++empty_reads >= 100)
        co_return Err(d.ReadError(Error{"multiple Read calls return no data or error"}));
      got += *n;
    }
    if (auto r = d.Feed(std::span<const uint8_t>(step.data(), want)); !r) co_return Err(r.error());
  }
  co_return d.Take();
}

}  // namespace zv::socks5::statute
