#pragma once
// The tunnel's state and error as the app reads them from the core's
// numbers (the index of a value is the core's number), and the error record
// of the service client.

#include <QString>
#include <cstdint>
#include <optional>

namespace zv::app {

enum class VPNState {
  idle,
  connecting,
  connected,
  closing,
  reconnecting,
  closed,
  changing,
  waitClose,
  // The app's own reading: the control port cannot be reached.
  notalive,
};

enum class VPNError {
  noError,
  outOfTraffic,
  // Index 2 carries no value in this system.
  tooManyDevice = 3,
  userDisabled,
  serverUnreachable,
};

// "VPNState.connected", "VPNError.noError": the forms used in log lines.
QString toString(VPNState state);
QString toString(VPNError error);

// The value whose index is `n`; none for a number outside the lists. The
// core's "status" 8 is `notalive` like any other index.
std::optional<VPNState> vpnStateAt(int64_t n);
std::optional<VPNError> vpnErrorAt(int64_t n);

// An error with one message text.
struct VPNErrorInfo {
  QString message;
  QString toString() const { return message; }
};

}  // namespace zv::app
