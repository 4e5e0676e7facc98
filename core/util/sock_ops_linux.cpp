#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "util/sock_ops.h"

namespace zv::sockops {

// shutdown() is a plain syscall on the descriptor that wakes both directions.
void ShutdownBoth(Native s) { ::shutdown(s, SHUT_RDWR); }

void SetKeepAlive(Native s, int secs) {
  int on = 1;
  ::setsockopt(s, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  ::setsockopt(s, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
  ::setsockopt(s, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
}

Result<void> BindToDevice(Native s, const std::string& device) {
  if (::setsockopt(s, SOL_SOCKET, SO_BINDTODEVICE, device.data(), socklen_t(device.size())) != 0)
    return Err(std::string("bind to device ") + device + ": " + std::strerror(errno));
  return {};
}

Result<void> SetMark(Native s, uint32_t mark) {
  if (::setsockopt(s, SOL_SOCKET, SO_MARK, &mark, sizeof mark) != 0)
    return Err(std::string("socket mark: ") + std::strerror(errno));
  return {};
}

void BindAddressNoPort(Native s) {
#ifdef IP_BIND_ADDRESS_NO_PORT
  // The port is then chosen at connect, for the whole address pair: a bind
  // alone must find a port free for every destination, which costs a search
  // per dial and runs out of ports under many short flows.
  int on = 1;
  ::setsockopt(s, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &on, sizeof on);
#endif
}

}  // namespace zv::sockops
