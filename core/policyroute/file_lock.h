#pragma once
// An exclusive lock on the database file, so that a second process (or a second
// opener in this one) cannot import into or read a file that is being written.
// The store itself runs without its own lock file: the database is one file.
#include <chrono>
#include <cstdint>
#include <string>

#include "util/error.h"

namespace zv::policyroute {

class FileLock {
 public:
  FileLock() = default;
  FileLock(FileLock&& o) noexcept : handle_(o.handle_) { o.handle_ = kNone; }
  FileLock& operator=(FileLock&& o) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock() { Release(); }

  // Opens (creating with permissions 0644) and locks path; waits up to timeout
  // for a holder to let go, then fails with "timeout".
  static Result<FileLock> Acquire(const std::string& path, std::chrono::milliseconds timeout);
  void Release();

 private:
  static constexpr intptr_t kNone = -1;
  explicit FileLock(intptr_t h) : handle_(h) {}
  intptr_t handle_ = kNone;
};

}  // namespace zv::policyroute
