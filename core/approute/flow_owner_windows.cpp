#include "approute/flow_owner.h"

namespace zv::approute {

// Not looked up on Windows yet (docs/per-app-routing.md has the design): every
// flow follows the other rules, as one whose owner is unknown does.
Result<std::string> FlowOwners::ProgramOf(const FlowAddrs&) { return Err("flow owners are not known on this platform"); }

}  // namespace zv::approute
