/*
 * Talks to the system configuration tool by spawning it once per request, writing a short script
 * to its standard input and splitting its standard output into lines. Readers send a "get" script
 * and pass the lines to a parser; writers build a script with WriteDNSScript and drop the output.
 * DNSManager ties these together for one service and keeps the addresses read at the start for the
 * way back. SaveOriginDNS has to run before ChangeDNS, or the tunnel's own address would be
 * recorded as the original.
 */
#include "wrapper/scutil.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "log/log.h"

extern char** environ;

namespace zv::wrapper {

namespace {

std::string Trim(std::string_view s) {
  const char* blanks = " \t\r\n";
  auto b = s.find_first_not_of(blanks);
  // Blank input leaves here, because substr at npos would throw.
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(blanks);
  return std::string(s.substr(b, e - b + 1));
}

// The trimmed field between the n-th and the next ":" (n = 0: before the first).
std::string Field(const std::string& line, int n) {
  std::size_t from = 0;
  for (int i = 0; i < n; ++i) {
    auto at = line.find(':', from);
    if (at == std::string::npos) return {};
    from = at + 1;
  }
  auto to = line.find(':', from);
  return Trim(std::string_view(line).substr(from, to == std::string::npos ? std::string::npos : to - from));
}

std::string JoinList(const std::vector<std::string>& v) {
  std::string out = "[";
  for (std::size_t i = 0; i < v.size(); ++i) out += (i ? " " : "") + v[i];
  return out + "]";
}

}  // namespace

Result<std::vector<std::string>> execSCutilScript(const std::vector<std::string>& lines, const std::string& program) {
  int in[2], out[2];
  if (::pipe(in) != 0) return Err(std::string("pipe: ") + std::strerror(errno));
  if (::pipe(out) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return Err(std::string("pipe: ") + std::strerror(errno));
  }
  // Our ends must not leak into the child: if it held a copy of in[1], it would never see end of
  // file on its own input.
  for (int fd : {in[1], out[0]}) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The child gets the pipes as descriptors 0 and 1, then drops the original numbers. Its standard
  // error stays ours.
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addclose(&fa, in[0]);
  posix_spawn_file_actions_addclose(&fa, out[1]);
  char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
  pid_t pid = 0;
  // Searches PATH, so a bare "scutil" is enough. The error number comes back as the result, not
  // through errno.
  int rc = posix_spawnp(&pid, program.c_str(), &fa, nullptr, argv, environ);
  // The child's ends are closed here next, whether or not the spawn worked. With out[1] still open
  // in this process, the read loop below would never reach end of file.
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  ::close(out[1]);
  if (rc != 0) {
    ::close(in[1]);
    ::close(out[0]);
    return Err("exec: \"" + program + "\": " + std::strerror(rc));
  }
  // Reaps the child so no zombie stays behind, retrying when a signal interrupts the wait.
  auto finish = [&] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  };
  // A tool that exits early must not kill us with SIGPIPE. The signal is kept
  // off this descriptor (Darwin) or held back for this thread and taken away
  // afterwards (elsewhere): changing the process-wide disposition would race
  // with the other threads.
#ifdef F_SETNOSIGPIPE
  ::fcntl(in[1], F_SETNOSIGPIPE, 1);
#else
  sigset_t pipeSet, oldMask;
  sigemptyset(&pipeSet);
  sigaddset(&pipeSet, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeSet, &oldMask);
  sigset_t pendingBefore;
  sigpending(&pendingBefore);
  // A SIGPIPE that was pending before our writes is not ours to swallow, so it is remembered and
  // left in place.
  const bool alreadyPending = sigismember(&pendingBefore, SIGPIPE);
#endif
  Result<void> wrote;
  for (const auto& l : lines) {
    std::string line = Trim(l) + "\n";
    ssize_t n = ::write(in[1], line.data(), line.size());
    if (n < 0) {
      wrote = Err(std::strerror(errno));
      break;
    }
    if (std::size_t(n) < line.size()) {
      wrote = Err("No all bytes written to scutil");
      break;
    }
  }
#ifndef F_SETNOSIGPIPE
  // The zero timeout takes a pending SIGPIPE without waiting. This must come before the old mask
  // returns, since unblocking would deliver the signal and by default end the process.
  if (!alreadyPending) {
    const timespec none{0, 0};
    while (sigtimedwait(&pipeSet, nullptr, &none) > 0) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
#endif
  ::close(in[1]);
  // The tool's input is closed by now, which lets a program that reads to end of file finish and
  // close its output in turn.
  std::string text;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n > 0) {
      text.append(buf, std::size_t(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  ::close(out[0]);
  finish();
  // A failed write is reported only here, once both descriptors are closed and the child is
  // reaped.
  if (!wrote) return Err(wrote.error());
  std::vector<std::string> result;
  std::size_t from = 0;
  // "a\nb\n" gives two lines, with no empty one at the end; a last line without a line feed is
  // kept too.
  while (from < text.size()) {
    auto nl = text.find('\n', from);
    if (nl == std::string::npos) nl = text.size();
    result.push_back(text.substr(from, nl - from));
    from = nl + 1;
  }
  return result;
}

// The first matching line wins.
Result<std::string> ParsePrimaryService(const std::vector<std::string>& output) {
  for (const auto& line : output)
    if (Field(line, 0) == "PrimaryService") return Field(line, 1);
  return Err("Didn't find primary service");
}

DNSPayload ParseDNSPayload(const std::vector<std::string>& output) {
  DNSPayload p;
  bool inList = false;
  for (std::size_t i = 1; i < output.size(); ++i) {
    const auto& line = output[i];
    if (inList) {
      // Only the list's own brace matters; the dictionary's closing one matches no key and is
      // passed over.
      if (Trim(line) == "}") {
        inList = false;
        continue;
      }
      // The part before the colon is the array index, so the order of the lines sets the order of
      // the addresses.
      p.ServerAddresses.push_back(Field(line, 1));
      continue;
    }
    auto key = Field(line, 0);
    if (key == "ServerAddresses")
      inList = true;
    else if (key == "DomainName")
      p.DomainName = Field(line, 1);
  }
  return p;
}

std::vector<std::string> WriteDNSScript(const std::string& service, const std::string& typ,
                                        std::vector<std::string> addresses) {
  std::string cmd;
  if (addresses.empty()) {
    cmd = "d.remove ServerAddresses";
  } else {
    // A lone address is padded with "*"; two or more are written as given.
    if (addresses.size() == 1) addresses.push_back("*");
    cmd = "d.add ServerAddresses";
    for (const auto& a : addresses) cmd += " " + a;
  }
  return {"d.init", cmd, "set " + typ + ":/Network/Service/" + service + "/DNS", "exit"};
}

Result<std::string> getNetworkService(const std::string& program) {
  auto out = execSCutilScript({"open", "get State:/Network/Global/IPv4", "d.show", "close", "quit"}, program);
  if (!out) return Err(out.error());
  return ParsePrimaryService(*out);
}

Result<DNSPayload> getDNSForService(const std::string& service, const std::string& typ, const std::string& program) {
  auto out = execSCutilScript(
      {"open", "get " + typ + ":/Network/Service/" + service + "/DNS", "d.show", "close", "quit"}, program);
  if (!out) return Err(out.error());
  return ParseDNSPayload(*out);
}

// Success means the tool was started and took the whole script; its output is not examined.
Result<void> writeDNSForService(const std::string& service, const std::string& typ,
                                const std::vector<std::string>& addresses, const std::string& program) {
  auto out = execSCutilScript(WriteDNSScript(service, typ, addresses), program);
  if (!out) return Err(out.error());
  return {};
}

// Two entries are passed, so WriteDNSScript adds no "*" of its own.
Result<void> DNSManager::ChangeDNS(const std::string& address) {
  return writeDNSForService(ServiceId, "Setup", {address, "*"}, program_);
}

// A failed read leaves OriginSetupDNS as it was. Of the payload, only the server addresses are
// kept.
void DNSManager::SaveOriginDNS() {
  auto p = getDNSForService(ServiceId, "Setup", program_);
  if (!p) return;
  OriginSetupDNS = p->ServerAddresses;
  log::Debug("Origin DNS: {}", Text());
}

bool DNSManager::RestoreOriginDNS() {
  log::Info("Restoring DNS... to {}", Text());
  if (auto r = writeDNSForService(ServiceId, "Setup", OriginSetupDNS, program_); !r) {
    log::Error("Failed to restore DNS: {}", r.error().msg);
    return false;
  }
  return true;
}

std::string DNSManager::Text() const {
  return "{ServiceId:" + ServiceId + " OriginStateDNS:" + JoinList(OriginStateDNS) +
         " OriginSetupDNS:" + JoinList(OriginSetupDNS) + "}";
}

}  // namespace zv::wrapper
