/*
 * Turns the core's state and error numbers into enum values, refusing those without one, and gives
 * the values their log names.
 */
#include "vpn/vpn_types.h"

namespace zv::app {

QString toString(VPNState state) {
  // Indexed by the enum's value, so the order must match VPNState: connected is 2 and takes the
  // third name.
  static const char* const names[] = {"idle",     "connecting",   "connected",
                                      "closing",  "reconnecting", "closed",
                                      "changing", "waitClose",    "notalive"};
  return QStringLiteral("VPNState.") + names[static_cast<int>(state)];
}

QString toString(VPNError error) {
  switch (error) {
    case VPNError::noError:
      return QStringLiteral("VPNError.noError");
    case VPNError::outOfTraffic:
      return QStringLiteral("VPNError.outOfTraffic");
    case VPNError::tooManyDevice:
      return QStringLiteral("VPNError.tooManyDevice");
    case VPNError::userDisabled:
      return QStringLiteral("VPNError.userDisabled");
    case VPNError::serverUnreachable:
      return QStringLiteral("VPNError.serverUnreachable");
  }
  return QStringLiteral("VPNError.?");
}

std::optional<VPNState> vpnStateAt(int64_t n) {
  // The range is checked on the 64-bit number, before the cast could narrow it.
  if (n < 0 || n > static_cast<int64_t>(VPNState::notalive)) return std::nullopt;
  return static_cast<VPNState>(n);
}

std::optional<VPNError> vpnErrorAt(int64_t n) {
  // 2 lies inside the range 0 to 5 but has no enumerator, so it needs its own test.
  if (n < 0 || n == 2 || n > static_cast<int64_t>(VPNError::serverUnreachable)) return std::nullopt;
  return static_cast<VPNError>(n);
}

}  // namespace zv::app
