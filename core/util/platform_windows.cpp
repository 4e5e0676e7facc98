// Windows build only.
#include <windows.h>
#include <psapi.h>
#include <shlobj.h>
#include <malloc.h>

#include <ctime>

#include "util/platform.h"

namespace zv {

const OSPlatform OsPlatform = OSPlatformWindows;

namespace platform {

std::string OsName() { return "windows"; }
std::string ArchName() {
#if defined(_M_ARM64)
  return "arm64";
#elif defined(_M_X64) || defined(__x86_64__)
  return "amd64";
#else
  return "386";
#endif
}
std::string RuntimeVersion() {
#if defined(_MSC_VER)
  return "msvc " + std::to_string(_MSC_VER);
#else
  return "gcc " + std::to_string(__GNUC__) + "." + std::to_string(__GNUC_MINOR__);
#endif
}

Result<std::string> HomeDir() {
  char buf[MAX_PATH];
  if (const char* p = std::getenv("USERPROFILE"); p && *p) return std::string(p);
  if (SUCCEEDED(SHGetFolderPathA(nullptr, CSIDL_PROFILE, nullptr, 0, buf))) return std::string(buf);
  return Err("%userprofile% is not defined");
}

MemoryStats ReadMemoryStats() {
  MemoryStats m;
  PROCESS_MEMORY_COUNTERS_EX pmc{};
  if (GetProcessMemoryInfo(GetCurrentProcess(), reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&pmc), sizeof pmc)) {
    m.alloc_bytes = pmc.PrivateUsage;
    m.sys_bytes = pmc.WorkingSetSize;
  }
  return m;
}

void ReleaseFreeMemory() { _heapmin(); }

uint64_t FreeHeldBytes() { return 0; }

// The Windows heap does not trim on every free.
void KeepFreedMemoryUntilRelease() {}

std::tm LocalTime(std::time_t t, long* utc_offset_seconds) {
  std::tm local{}, utc{};
  localtime_s(&local, &t);
  gmtime_s(&utc, &t);
  if (utc_offset_seconds) {
    // The same wall clock read as UTC, less the instant: the zone's offset
    // (daylight saving included, as the local reading has it).
    utc.tm_isdst = 0;
    std::tm l = local;
    l.tm_isdst = 0;
    *utc_offset_seconds = long(_mkgmtime(&l) - _mkgmtime(&utc));
  }
  return local;
}

// The folder's ACL, not mode bits, says who may write; a folder in the user's
// profile inherits the profile's ACL (the user, SYSTEM and administrators).
// Not checked here.
bool OthersMayWrite(const std::string&) { return false; }

int ProcessId() { return int(GetCurrentProcessId()); }

// Sockets are handles, not bounded by a descriptor table.
void RaiseDescriptorLimit() {}

void NameThisThread(const char*) {}

}  // namespace platform
}  // namespace zv
