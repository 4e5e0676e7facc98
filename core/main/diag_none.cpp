// Builds without the diagnostic listener (Windows: the profiler it serves has
// no Windows build). Verbose mode says so once instead of listening.
#include "log/log.h"
#include "main/diag.h"

namespace zv::cli {

void StartDiagnosticListener(const std::string& address) {
  log::Debug("diagnostic listener on {}: not in this build", address);
}

}  // namespace zv::cli
