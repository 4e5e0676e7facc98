#pragma once
// Pure pieces of request handling, kept apart so they can be tested as tables.
#include <string>
#include <string_view>

#include "socks5/statute/addr.h"
#include "util/asio_util.h"

namespace zv::socks5::detail {

// The CONNECT failure reply chosen from a dial error's text.
uint8_t ReplyCodeForDialError(std::string_view msg);

// Whether a datagram from `sender` belongs to the association whose request
// named `dst`, opened by a control connection from `client` (empty if unknown).
bool SenderAllowed(const statute::AddrSpec& dst, const statute::IPAddress& client,
                   const asio::ip::udp::endpoint& sender);

// "ip:port" of a UDP sender; an IPv4-mapped address prints in dotted form.
std::string EndpointText(const asio::ip::udp::endpoint& ep);

// One flow per (sender, destination as the client named it).
std::string FlowKey(const asio::ip::udp::endpoint& sender, const statute::AddrSpec& dst);

}  // namespace zv::socks5::detail
