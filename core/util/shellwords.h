#pragma once
// Command-line splitting by shell rules and running a program without a shell.
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace zv {

// Blanks, tabs, CR and LF separate words; single and double quotes group; a
// backslash escapes the next character (inside double quotes only before
// $ ` " \ and newline); '#' at the start of a word begins a comment.
Result<std::vector<std::string>> ShellSplit(std::string_view line);

struct ProcessResult {
  int exit_code = 0;   // valid when started
  std::string output;  // standard output and standard error together
};

// Runs argv[0] (looked up in PATH) with the rest as its arguments and waits for
// it. A failure to start or a non-zero exit is an error; the output is returned
// through `out` in both cases.
Result<void> RunProcess(const std::vector<std::string>& argv, std::string* out);

}  // namespace zv
