#pragma once
// The program's two modes and what they share.
#include <string>
#include <vector>

#include "wrapper/wrapper.h"

namespace zv::cli {

struct PingArgs {
  std::string Server;
  std::string Token;
  int Count = 10;
  std::string DNSServer;
};

// Process-wide option records, filled by the option sets.
extern wrapper::WrapperArgs cmdArgs;
extern PingArgs pingArgs;
extern bool verboseMode;
// -token_fd: the token arrives on this inherited descriptor instead of the
// command line, which every local user can read through /proc.
extern int tokenFd;

class FlagSet;
void setupCommonFlags(FlagSet& cmd, FlagSet& ping);

// Sets the log level, logs the start-up lines and, in verbose mode, starts the
// diagnostic listener.
void initEcho();

// Chooses the default work folder and refuses one that other users can write.
// Returns false (after logging why) when the run cannot go on.
bool PrepareWorkDir(wrapper::WrapperArgs& args);

// Reads the whole token from fd (one trailing newline dropped) and closes it.
Result<std::string> ReadTokenFd(int fd);

int CmdMain();
int PingMain();

// The whole program: dispatch on the mode word.
int Main(int argc, char** argv);

}  // namespace zv::cli
