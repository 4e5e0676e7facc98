#pragma once
// The diagnostic listener (verbose mode only): runtime profiles over HTTP on
// loopback. It never serves the command line, which carries the token.
#include <string>

namespace zv::cli {

// Starts serving on address in a thread of its own; a failure to listen is ignored.
void StartDiagnosticListener(const std::string& address = "127.0.0.1:6060");

}  // namespace zv::cli
