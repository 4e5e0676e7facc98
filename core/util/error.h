#pragma once
// Errors are values on every data path: an operation returns its result or an
// Error carrying the text the caller logs. Exceptions never cross subsystems.
#include <expected>
#include <string>
#include <system_error>
#include <utility>

namespace zv {

enum class Errc {
  kOther,
  kEof,        // clean end of stream
  kCancelled,  // the owning task was cancelled
  kTimeout,    // a deadline passed
  kClosed,     // the object was closed locally
  kSession,    // a remote server refused or could not be reached; `code` says why
};

struct Error {
  std::string msg;
  Errc kind = Errc::kOther;
  int code = 0;  // a domain code where the caller needs one (e.g. a session refusal code)

  const std::string& message() const { return msg; }
  bool is(Errc k) const { return kind == k; }
};

template <typename T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> Err(std::string msg, Errc kind = Errc::kOther, int code = 0) {
  return std::unexpected<Error>(Error{std::move(msg), kind, code});
}
inline std::unexpected<Error> Err(Error e) { return std::unexpected<Error>(std::move(e)); }

// Maps a system or asio error to an Error with a stable kind.
Error FromErrorCode(const std::error_code& ec);

inline Error EofError() { return Error{"EOF", Errc::kEof}; }
inline Error CancelledError() { return Error{"context canceled", Errc::kCancelled}; }
inline Error TimeoutError() { return Error{"i/o timeout", Errc::kTimeout}; }
inline Error ClosedError() { return Error{"use of closed network connection", Errc::kClosed}; }

}  // namespace zv
