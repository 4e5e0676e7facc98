// The local SOCKS5 proxy: every CONNECT and UDP ASSOCIATE goes through the
// tunnel as a host-name stream, so names are never resolved locally.
#include "ksocks/server.h"
#include "log/log.h"
#include "socks5/server.h"

namespace zv::ksocks {

Task<void> Server::startSocks5Server() {
  log::Info("start pkt4relay with socks5 server on {}", Socks5Proxy);
  std::weak_ptr<Server> weak = weak_from_this();
  auto dial = [weak](std::string network, std::string address, const CancelToken&) -> Task<Result<ConnPtr>> {
    auto self = weak.lock();
    if (!self) co_return Err("server not connected");
    log::Debug("DialContext: {} {}", network, address);
    const ProxyDomainUnit unit{network, address};
    const Destination dst = unit;
    co_return co_await self->genNextConn(PROXY_DOMAIN, dst);
  };
  auto engine = socks5::NewServer(socks5::WithDial(dial));
  const CancelToken tok = Context;
  const std::string address = Socks5Proxy;
  auto ln = co_await socks5::ListenTCP(address, tok);
  if (!ln) {
    log::Error("Failed to start SOCKS5 server: {}", ln.error().msg);
    co_return;
  }
  // Serve closes the listener once the server's token is cancelled, which ends accepting.
  co_await engine->Serve(*ln, tok);
  log::Info("SOCKS5 server stopped");
}

}  // namespace zv::ksocks
