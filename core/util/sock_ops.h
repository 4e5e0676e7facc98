#pragma once
// Socket options and calls that differ between platforms, on a socket's native
// handle. One implementation file per platform is chosen by the build.
#include <asio/ip/tcp.hpp>
#include <cstdint>
#include <string>

#include "util/error.h"

namespace zv::sockops {

// The bare descriptor (SOCKET on Windows) every socket type converts to.
using Native = asio::detail::socket_type;

// Ends both directions and wakes every operation pending on the socket, from
// any thread, while the handle itself stays open until its owner closes it.
void ShutdownBoth(Native s);

// Keep-alive probes after `secs` of silence, then every `secs`.
void SetKeepAlive(Native s, int secs);

// Holds the socket to one network interface (by name), whatever the routes say.
Result<void> BindToDevice(Native s, const std::string& device);

// The mark every socket the core opens outside the tunnel carries (its
// sessions, listed-direct flows, direct resolvers): a firewall that blocks
// all else while the tunnel is meant to be up lets these through.
inline constexpr uint32_t kDirectMark = 0x7a76;

// Marks the socket's packets (Linux SO_MARK, which needs CAP_NET_ADMIN);
// fails where the platform has no such marks.
Result<void> SetMark(Native s, uint32_t mark);

// Lets a TCP socket bound to an address take its port at connect, where the
// platform offers that; elsewhere nothing.
void BindAddressNoPort(Native s);

}  // namespace zv::sockops
