#pragma once
// Which requests the server serves, and how it may rewrite their destination.
#include <utility>

#include "socks5/request.h"

namespace zv::socks5 {

class RuleSet {
 public:
  virtual ~RuleSet() = default;
  // Returns the context to go on with and whether the request may proceed.
  virtual std::pair<Context, bool> Allow(Context ctx, const Request& req) = 0;
};

// Allows the commands whose flag is set; any other command is refused.
struct PermitCommand final : RuleSet {
  bool EnableConnect = false;
  bool EnableBind = false;
  bool EnableAssociate = false;

  PermitCommand(bool connect, bool bind, bool associate)
      : EnableConnect(connect), EnableBind(bind), EnableAssociate(associate) {}
  std::pair<Context, bool> Allow(Context ctx, const Request& req) override;
};

inline std::shared_ptr<RuleSet> NewPermitAll() {
  return std::make_shared<PermitCommand>(true, true, true);
}
inline std::shared_ptr<RuleSet> NewPermitNone() {
  return std::make_shared<PermitCommand>(false, false, false);
}

// Rewrites a request's destination before the rule set sees it.
class AddressRewriter {
 public:
  virtual ~AddressRewriter() = default;
  virtual std::pair<Context, statute::AddrSpec> Rewrite(Context ctx, const Request& req) = 0;
};

}  // namespace zv::socks5
