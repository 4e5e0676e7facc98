#pragma once
// Protocol constants of SOCKS version 5 (RFC 1928) and of its username/password
// sub-negotiation (RFC 1929), and the fixed errors callers compare against.
#include <cstdint>
#include <string>
#include <string_view>

#include "util/error.h"

namespace zv::socks5::statute {

inline constexpr uint8_t VersionSocks5 = 5;

inline constexpr uint8_t CommandConnect = 1;
inline constexpr uint8_t CommandBind = 2;
inline constexpr uint8_t CommandAssociate = 3;

inline constexpr uint8_t MethodNoAuth = 0;
inline constexpr uint8_t MethodGSSAPI = 1;  // declared, never offered
inline constexpr uint8_t MethodUserPassAuth = 2;
inline constexpr uint8_t MethodNoAcceptable = 255;

inline constexpr uint8_t ATYPIPv4 = 1;
inline constexpr uint8_t ATYPDomain = 3;
inline constexpr uint8_t ATYPIPv6 = 4;

inline constexpr uint8_t RepSuccess = 0;
inline constexpr uint8_t RepServerFailure = 1;
inline constexpr uint8_t RepRuleFailure = 2;
inline constexpr uint8_t RepNetworkUnreachable = 3;
inline constexpr uint8_t RepHostUnreachable = 4;
inline constexpr uint8_t RepConnectionRefused = 5;
inline constexpr uint8_t RepTTLExpired = 6;
inline constexpr uint8_t RepCommandNotSupported = 7;
inline constexpr uint8_t RepAddrTypeNotSupported = 8;

inline constexpr uint8_t UserPassAuthVersion = 1;
inline constexpr uint8_t AuthSuccess = 0;
inline constexpr uint8_t AuthFailure = 1;

// The fixed errors carry a code of their own, and wrapping keeps it, so a caller
// can recognise one after it has been wrapped (IsErr).
enum ErrCode : int {
  kCodeUnrecognizedAddrType = 0x5301,
  kCodeNotSupportVersion,
  kCodeUserAuthFailed,
  kCodeNoSupportedAuth,
};

inline Error ErrUnrecognizedAddrType() {
  return Error{"unrecognized address type", Errc::kOther, kCodeUnrecognizedAddrType};
}
inline Error ErrNotSupportVersion() {
  return Error{"not support version", Errc::kOther, kCodeNotSupportVersion};
}
inline Error ErrUserAuthFailed() {
  return Error{"user authentication failed", Errc::kOther, kCodeUserAuthFailed};
}
inline Error ErrNoSupportedAuth() {
  return Error{"no supported authentication mechanism", Errc::kOther, kCodeNoSupportedAuth};
}

// True when e is, or wraps, the fixed error with this code.
inline bool IsErr(const Error& e, ErrCode c) { return e.code == c; }

// "<prefix><inner message>", keeping the inner error's kind and code.
inline Error Wrap(std::string_view prefix, const Error& inner) {
  return Error{std::string(prefix) + inner.msg, inner.kind, inner.code};
}

}  // namespace zv::socks5::statute
