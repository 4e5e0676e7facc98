#include <sys/resource.h>
#include <malloc.h>
#include <pthread.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>

#include "util/platform.h"

namespace zv {

const OSPlatform OsPlatform = OSPlatformLinux;

namespace platform {

std::string OsName() { return "linux"; }

std::string ArchName() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__i386__)
  return "386";
#else
  utsname u{};
  uname(&u);
  return u.machine;
#endif
}

std::string RuntimeVersion() {
  std::ostringstream o;
#if defined(__clang__)
  o << "clang " << __clang_major__ << "." << __clang_minor__ << "." << __clang_patchlevel__;
#elif defined(__GNUC__)
  o << "gcc " << __GNUC__ << "." << __GNUC_MINOR__ << "." << __GNUC_PATCHLEVEL__;
#endif
  o << (__cplusplus > 202002L ? " C++23" : __cplusplus > 201703L ? " C++20" : " C++17");
  return o.str();
}

Result<std::string> HomeDir() {
  if (const char* h = std::getenv("HOME"); h && *h) return std::string(h);
  if (passwd* pw = getpwuid(getuid()); pw && pw->pw_dir && *pw->pw_dir) return std::string(pw->pw_dir);
  return Err("$HOME is not defined");
}

MemoryStats ReadMemoryStats() {
  MemoryStats m;
  struct mallinfo2 mi = mallinfo2();
  m.alloc_bytes = mi.uordblks + mi.hblkhd;
  // Resident set as the figure of what the process holds from the system.
  std::ifstream f("/proc/self/statm");
  uint64_t size = 0, resident = 0;
  if (f >> size >> resident) m.sys_bytes = resident * uint64_t(sysconf(_SC_PAGESIZE));
  return m;
}

void ReleaseFreeMemory() { malloc_trim(0); }

uint64_t FreeHeldBytes() {
  struct mallinfo2 mi = mallinfo2();
  return mi.fordblks + mi.fsmblks;
}

void KeepFreedMemoryUntilRelease() {
  static std::once_flag once;
  std::call_once(once, [] {
    mallopt(M_TRIM_THRESHOLD, 16 << 20);
    // One heap for every thread (small blocks still come from each thread's
    // own cache): with a heap per thread, blocks one thread freed stayed
    // scattered in its heap between live ones after traffic, and the periodic
    // release handed back about 3 MB less with 2000 flows open.
    mallopt(M_ARENA_MAX, 1);
  });
}

int ProcessId() { return int(getpid()); }

void RaiseDescriptorLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &lim);
  }
}

std::tm LocalTime(std::time_t t, long* utc_offset_seconds) {
  std::tm tm{};
  localtime_r(&t, &tm);
  if (utc_offset_seconds) *utc_offset_seconds = tm.tm_gmtoff;
  return tm;
}

bool OthersMayWrite(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & (S_IWGRP | S_IWOTH));
}

void NameThisThread(const char* name) { pthread_setname_np(pthread_self(), name); }

}  // namespace platform
}  // namespace zv
