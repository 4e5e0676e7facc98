// Windows build only.
#include <windows.h>

#include "util/shellwords.h"

namespace zv {

namespace {

// One argument quoted the way the C runtime splits a command line again:
// backslashes count only before a quote.
std::string QuoteArg(const std::string& a) {
  if (!a.empty() && a.find_first_of(" \t\n\v\"") == std::string::npos) return a;
  std::string q = "\"";
  std::size_t slashes = 0;
  for (char c : a) {
    if (c == '\\') {
      ++slashes;
    } else if (c == '"') {
      q.append(slashes * 2 + 1, '\\');
      q += c;
      slashes = 0;
    } else {
      q.append(slashes, '\\');
      q += c;
      slashes = 0;
    }
  }
  q.append(slashes * 2, '\\');
  q += '"';
  return q;
}

std::string LastError(const char* what) {
  return std::string(what) + ": Windows error " + std::to_string(::GetLastError());
}

}  // namespace

Result<void> RunProcess(const std::vector<std::string>& argv, std::string* out) {
  if (argv.empty()) return Err("empty command");
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE rd = nullptr, wr = nullptr;
  if (!::CreatePipe(&rd, &wr, &sa, 0)) return Err(LastError("pipe"));
  // Only the writing end is inherited by the child.
  ::SetHandleInformation(rd, HANDLE_FLAG_INHERIT, 0);
  HANDLE nul = ::CreateFileA("NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, nullptr);

  std::string line;
  for (const auto& a : argv) {
    if (!line.empty()) line += ' ';
    line += QuoteArg(a);
  }
  STARTUPINFOA si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = nul;
  si.hStdOutput = wr;
  si.hStdError = wr;
  PROCESS_INFORMATION pi{};
  // No application name: the program is looked up as a command line's first
  // word is (the program's folder, the system folders, then PATH).
  BOOL ok = ::CreateProcessA(nullptr, line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi);
  const std::string started = ok ? std::string() : LastError(("exec: \"" + argv[0] + "\"").c_str());
  ::CloseHandle(wr);
  if (nul != INVALID_HANDLE_VALUE) ::CloseHandle(nul);
  if (!ok) {
    ::CloseHandle(rd);
    return Err(started);
  }
  std::string output;
  char buf[4096];
  DWORD n = 0;
  while (::ReadFile(rd, buf, sizeof buf, &n, nullptr) && n > 0) output.append(buf, n);
  ::CloseHandle(rd);
  ::WaitForSingleObject(pi.hProcess, INFINITE);
  DWORD code = 1;
  ::GetExitCodeProcess(pi.hProcess, &code);
  ::CloseHandle(pi.hProcess);
  ::CloseHandle(pi.hThread);
  if (out) *out = std::move(output);
  if (code == 0) return {};
  return Err("exit status " + std::to_string(code));
}

}  // namespace zv
