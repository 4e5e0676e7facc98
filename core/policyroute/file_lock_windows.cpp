#include <windows.h>

#include <thread>

#include "policyroute/file_lock.h"

namespace zv::policyroute {

namespace {
// One byte far beyond any data the store maps: a byte-range lock on Windows is
// mandatory, so it must not cover pages the store reads or writes.
constexpr DWORD kLockOffsetLow = 0xFFFFFFFE;
constexpr DWORD kLockOffsetHigh = 0x7FFFFFFF;
}  // namespace

FileLock& FileLock::operator=(FileLock&& o) noexcept {
  if (this != &o) {
    Release();
    handle_ = o.handle_;
    o.handle_ = kNone;
  }
  return *this;
}

Result<FileLock> FileLock::Acquire(const std::string& path, std::chrono::milliseconds timeout) {
  HANDLE h = ::CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE)
    return Err("open " + path + ": error " + std::to_string(::GetLastError()));
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    OVERLAPPED ov{};
    ov.Offset = kLockOffsetLow;
    ov.OffsetHigh = kLockOffsetHigh;
    if (::LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &ov))
      return FileLock(reinterpret_cast<intptr_t>(h));
    DWORD e = ::GetLastError();
    if (e != ERROR_LOCK_VIOLATION && e != ERROR_IO_PENDING) {
      ::CloseHandle(h);
      return Err("lock " + path + ": error " + std::to_string(e));
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      ::CloseHandle(h);
      return Err("timeout", Errc::kTimeout);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

void FileLock::Release() {
  if (handle_ == kNone) return;
  ::CloseHandle(reinterpret_cast<HANDLE>(handle_));  // closing the handle drops the lock
  handle_ = kNone;
}

}  // namespace zv::policyroute
