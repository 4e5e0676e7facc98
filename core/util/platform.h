#pragma once
// What differs between the platforms the core builds for. One implementation
// file per platform is chosen by the build; logic elsewhere tests OsPlatform.
#include <cstdint>
#include <ctime>
#include <string>

#include "util/error.h"

namespace zv {

enum OSPlatform : int {
  OSPlatformWindows = 0,
  OSPlatformDarwin = 1,
  OSPlatformLinux = 2,
  OSPlatformAndroid = 3,
  OSPlatformIOS = 4,
};

// Set once for the build target, before main runs.
extern const OSPlatform OsPlatform;

namespace platform {

std::string OsName();     // "windows", "linux", ...
std::string ArchName();   // "amd64", "arm64", ...
std::string RuntimeVersion();  // the compiler and standard library the program was built with

Result<std::string> HomeDir();

// The calendar time of t in the local zone, and that zone's offset from UTC in
// seconds at that time.
std::tm LocalTime(std::time_t t, long* utc_offset_seconds = nullptr);

// Whether users other than the owner may write into the existing folder at path.
bool OthersMayWrite(const std::string& path);

struct MemoryStats {
  uint64_t alloc_bytes = 0;  // bytes currently allocated by the program
  uint64_t sys_bytes = 0;    // bytes obtained from the operating system
};
MemoryStats ReadMemoryStats();
// Hands memory the allocator keeps but no longer uses back to the system.
void ReleaseFreeMemory();
// Bytes the allocator holds free, ready for reuse but not given back (0 where unknown).
uint64_t FreeHeldBytes();
// Lets the allocator keep freed memory (up to a few MiB per heap) until the
// next ReleaseFreeMemory instead of handing it back at every free: a packet
// path that allocates and frees large buffers all the time otherwise pays a
// page fault per allocation and a cross-CPU TLB flush per free. Also keeps one
// heap for all threads, so what the release hands back is not scattered over
// a heap per thread.
void KeepFreedMemoryUntilRelease();

// Lifts the soft limit on open descriptors to the hard one: every flow holds
// sockets, and the default 1024 is soon reached by a busy machine (or by a
// local user holding control connections open).
void RaiseDescriptorLimit();

int ProcessId();
// Names the calling thread (up to 15 characters show) so profiles tell the threads apart.
void NameThisThread(const char* name);

}  // namespace platform
}  // namespace zv
