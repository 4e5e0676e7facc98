// Windows build only.
#include <winsock2.h>
#include <mstcpip.h>
#include <windows.h>

#include "util/sock_ops.h"

namespace zv::sockops {

// A Winsock shutdown does not complete a pending overlapped receive: the I/O
// on the handle is cancelled as well (from any thread), which asio reports as
// an aborted operation.
void ShutdownBoth(Native s) {
  ::shutdown(s, SD_BOTH);
  ::CancelIoEx(reinterpret_cast<HANDLE>(s), nullptr);
}

void SetKeepAlive(Native s, int secs) {
  tcp_keepalive ka{};
  ka.onoff = 1;
  ka.keepalivetime = ULONG(secs) * 1000;
  ka.keepaliveinterval = ULONG(secs) * 1000;
  DWORD got = 0;
  ::WSAIoctl(s, SIO_KEEPALIVE_VALS, &ka, sizeof ka, nullptr, 0, &got, nullptr, nullptr);
}

// Windows binds the source address only (the gateway dialer does that).
Result<void> BindToDevice(Native, const std::string& device) {
  return Err("bind to device " + device + ": not on this platform");
}

// The Windows firewall is not ours to program through socket marks.
Result<void> SetMark(Native, uint32_t) { return Err("socket mark: not on this platform"); }

void BindAddressNoPort(Native) {}

}  // namespace zv::sockops
