/*
 * Checks a name's length and characters against one fixed template.
 */
#include "util/crash_log_dir.h"

namespace zv {

bool IsCrashLogName(std::string_view n) {
  static constexpr std::string_view kForm = "crash-00000000-000000-000000.log";
  if (n.size() != kForm.size()) return false;
  for (std::size_t i = 0; i < n.size(); ++i) {
    // A '0' in the form accepts any digit, so month 99 passes.
    if (kForm[i] == '0') {
      if (n[i] < '0' || n[i] > '9') return false;
    } else if (n[i] != kForm[i]) {
      return false;
    }
  }
  return true;
}

}  // namespace zv
