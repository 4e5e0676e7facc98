/*
 * Picks the flag that belongs to the request's command and returns it beside the unchanged
 * context; a command outside the three gets false.
 */
#include "socks5/ruleset.h"

namespace zv::socks5 {

std::pair<Context, bool> PermitCommand::Allow(Context ctx, const Request& req) {
  switch (req.Command) {
    case statute::CommandConnect:
      return {ctx, EnableConnect};
    case statute::CommandBind:
      return {ctx, EnableBind};
    case statute::CommandAssociate:
      return {ctx, EnableAssociate};
    default:
      return {ctx, false};
  }
}

}  // namespace zv::socks5
