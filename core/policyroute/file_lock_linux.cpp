#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "policyroute/file_lock.h"

namespace zv::policyroute {

FileLock& FileLock::operator=(FileLock&& o) noexcept {
  if (this != &o) {
    Release();
    handle_ = o.handle_;
    o.handle_ = kNone;
  }
  return *this;
}

Result<FileLock> FileLock::Acquire(const std::string& path, std::chrono::milliseconds timeout) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return Err("open " + path + ": " + std::strerror(errno));
  // flock locks belong to the open file description, so a second open of the
  // same file in this process conflicts just like another process does.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return FileLock(fd);
    if (errno != EWOULDBLOCK && errno != EINTR) {
      std::string e = std::strerror(errno);
      ::close(fd);
      return Err("lock " + path + ": " + e);
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      ::close(fd);
      return Err("timeout", Errc::kTimeout);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

void FileLock::Release() {
  if (handle_ == kNone) return;
  ::close(int(handle_));  // closing the descriptor drops the lock
  handle_ = kNone;
}

}  // namespace zv::policyroute
