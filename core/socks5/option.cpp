/*
 * Each function wraps one setting in a closure that NewServer later runs against a ServerOptions.
 * Nothing is checked here, so a null or empty value gets through and overwrites the field, and
 * when two options set the same field the later one wins.
 */
#include "socks5/option.h"

namespace zv::socks5 {

Option WithAuthMethods(std::vector<std::shared_ptr<Authenticator>> methods) {
  // The captured value is const inside the closure and is copied out, so one Option can be applied
  // to several servers.
  return [m = std::move(methods)](ServerOptions& o) { o.authMethods = m; };
}
Option WithCredential(std::shared_ptr<const CredentialStore> store) {
  return [s = std::move(store)](ServerOptions& o) { o.credentials = s; };
}
Option WithRule(std::shared_ptr<RuleSet> rules) {
  return [r = std::move(rules)](ServerOptions& o) { o.rules = r; };
}
Option WithRewriter(std::shared_ptr<AddressRewriter> rewriter) {
  return [r = std::move(rewriter)](ServerOptions& o) { o.rewriter = r; };
}
Option WithLogger(std::shared_ptr<Logger> logger) {
  return [l = std::move(logger)](ServerOptions& o) { o.logger = l; };
}
Option WithDial(DialFunc dial) {
  return [d = std::move(dial)](ServerOptions& o) { o.dial = d; };
}
Option WithDialAndRequest(DialWithRequestFunc dial) {
  return [d = std::move(dial)](ServerOptions& o) { o.dialWithRequest = d; };
}
Option WithBufferPool(std::shared_ptr<bufferpool::BufPool> pool) {
  return [p = std::move(pool)](ServerOptions& o) { o.bufferPool = p; };
}
Option WithGPool(std::shared_ptr<GPool> pool) {
  return [p = std::move(pool)](ServerOptions& o) { o.gPool = p; };
}

}  // namespace zv::socks5
