#pragma once
// A client's request as the engine serves it.
#include <map>
#include <string>

#include "socks5/statute/message.h"
#include "util/cancel.h"
#include "util/connection.h"

namespace zv::socks5 {

// What a request runs under: the rewriter and rule set may hand on another one,
// and the dial function receives it. By default it is never cancelled.
using Context = zv::CancelToken;

// The outcome of a successful authentication.
struct AuthContext {
  uint8_t Method = statute::MethodNoAuth;      // the method that succeeded
  std::map<std::string, std::string> Payload;  // username/password: "username", "password"
};

struct Request : statute::Request {
  socks5::AuthContext AuthContext;
  zv::Addr LocalAddr;             // the client connection's local address
  zv::Addr RemoteAddr;            // the client connection's remote address
  statute::AddrSpec DestAddr;     // the destination after rewriting
  ConnPtr Conn;                   // the client connection
  statute::AddrSpec RawDestAddr;  // the destination as the client sent it
};

}  // namespace zv::socks5
