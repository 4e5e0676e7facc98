#pragma once
// The server's settings and the options that set them (applied in order by NewServer).
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "socks5/auth.h"
#include "socks5/bufferpool/pool.h"
#include "socks5/logger.h"
#include "socks5/request.h"
#include "socks5/ruleset.h"
#include "util/connection.h"

namespace zv::socks5 {

// Like zv::DialFunc, and also given the request (CONNECT only).
using DialWithRequestFunc = std::function<Task<Result<ConnPtr>>(
    std::string network, std::string address, const Request& req, const CancelToken& tok)>;

// A task pool the server may run its helper tasks on. A refusal (an error) makes
// the server start the task on its own.
class GPool {
 public:
  virtual ~GPool() = default;
  virtual Result<void> Submit(std::function<Task<void>()> fn) = 0;
};

struct ServerOptions {
  // Tried in this order against the client's methods. Empty after the options:
  // one UserPassAuthenticator when credentials are set, else NoAuthAuthenticator.
  std::vector<std::shared_ptr<Authenticator>> authMethods;
  std::shared_ptr<const CredentialStore> credentials;
  std::shared_ptr<RuleSet> rules;                   // default: PermitCommand, all three commands
  std::shared_ptr<AddressRewriter> rewriter;        // none by default
  std::shared_ptr<Logger> logger;                   // default: Std discarding every line
  DialFunc dial;                                    // none: the system's plain dialer
  DialWithRequestFunc dialWithRequest;              // CONNECT prefers it over dial
  std::shared_ptr<bufferpool::BufPool> bufferPool;  // default: 32768-byte buffers
  std::shared_ptr<GPool> gPool;                     // none: every helper runs on a new task
};

using Option = std::function<void(ServerOptions&)>;

Option WithAuthMethods(std::vector<std::shared_ptr<Authenticator>> methods);
Option WithCredential(std::shared_ptr<const CredentialStore> store);
Option WithRule(std::shared_ptr<RuleSet> rules);
Option WithRewriter(std::shared_ptr<AddressRewriter> rewriter);
Option WithLogger(std::shared_ptr<Logger> logger);
Option WithDial(DialFunc dial);
Option WithDialAndRequest(DialWithRequestFunc dial);
Option WithBufferPool(std::shared_ptr<bufferpool::BufPool> pool);
Option WithGPool(std::shared_ptr<GPool> pool);

}  // namespace zv::socks5
