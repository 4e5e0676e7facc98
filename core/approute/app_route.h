#pragma once
// Per-program routing: in "bypass" mode the listed programs' flows go straight
// out and everything else follows the other rules; in "only" mode only the
// listed programs' flows follow the other rules (the tunnel) and every other
// program goes straight out. A flow whose program cannot be found follows the
// other rules in both modes: a lookup that fails never sends traffic around
// the tunnel.
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "approute/flow_owner.h"

namespace zv::approute {

enum class Mode { kBypass, kOnly };

// Longest list and longest path taken; the service refuses more before the
// core sees it.
inline constexpr std::size_t kMaxPrograms = 256;
inline constexpr std::size_t kMaxPathLength = 4096;

// "bypass" or "only".
Result<Mode> ParseMode(std::string_view text);
// One absolute path per line (empty lines skipped); a relative path, a control
// character or more than kMaxPrograms entries is an error.
Result<std::vector<std::string>> ParseList(std::string_view text);

class AppRoute {
 public:
  // Paths are compared after resolving links, so a list naming /usr/bin/x
  // matches the program that link leads to.
  AppRoute(Mode mode, const std::vector<std::string>& programs);

  Mode GetMode() const { return mode_; }
  std::size_t Size() const { return programs_.size(); }
  // Whether the program at this path (already resolved) is listed.
  bool Listed(const std::string& program) const { return programs_.contains(program); }
  // Whether a flow of this program goes straight out (not through the tunnel);
  // `program` empty: not found.
  bool DirectFor(const std::string& program) const;
  // Looks the flow's program up and decides.
  bool Direct(const FlowAddrs& f);

 private:
  Mode mode_;
  std::unordered_set<std::string> programs_;
  FlowOwners owners_;
};

}  // namespace zv::approute
