/*
 * Vets the state folder, writes and reads small files in it, and locks it. The folder has to be
 * prepared before the lock is taken, since the lock is a file inside it. Writing, preparing and
 * locking return a failure as text, while a read that is refused gives no value and no reason.
 */
#include "service/state_files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace zv::service {

namespace {

std::string SysErr(const std::string& what) { return what + ": " + std::strerror(errno); }

}  // namespace

Result<void> PrepareStateDir(const std::string& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return Err(SysErr("create " + dir));
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return Err(SysErr(dir));
  if (S_ISLNK(st.st_mode)) return Err(dir + " is a link, not a folder");
  if (!S_ISDIR(st.st_mode)) return Err(dir + " is not a folder");
  if (st.st_uid != ::geteuid()) return Err(dir + " belongs to another user");
  if (st.st_mode & (S_IWGRP | S_IWOTH))
    return Err(dir + " can be changed by other users");  // what is inside cannot be trusted
  // Mode 0755 passes the check above and is narrowed here to 0700, while 0775 was already refused.
  if ((st.st_mode & 0777) != 0700 && ::chmod(dir.c_str(), 0700) != 0) return Err(SysErr("chmod " + dir));
  return {};
}

Result<void> WriteFileAtomic(const std::string& path, std::string_view text) {
  const std::string tmp = path + ".tmp";
  // A stale or planted entry under the temporary name goes first: unlink
  // removes a link itself, never its target.
  if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) return Err(SysErr("remove " + tmp));
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Err(SysErr("create " + tmp));
  bool ok = true;
  // write may take only part of the text, so the loop goes on with the rest. Empty text skips it
  // and leaves an empty file.
  for (std::string_view left = text; ok && !left.empty();) {
    ssize_t n = ::write(fd, left.data(), left.size());
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) left.remove_prefix(std::size_t(n));
  }
  // Flushed before the rename, so path does not come to name data that is not yet on disk.
  ok = ::fsync(fd) == 0 && ok;
  ::close(fd);
  if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
    auto e = SysErr("write " + path);
    ::unlink(tmp.c_str());
    return Err(e);
  }
  return {};
}

std::optional<std::string> ReadStateFile(const std::string& path, std::size_t max) {
  // O_NONBLOCK keeps the open from hanging on a FIFO, which the regular-file check then turns
  // away.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || std::size_t(st.st_size) > max) {
    ::close(fd);
    return std::nullopt;
  }
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // The file can grow after fstat: a chunk that would pass max is dropped and the text before it
    // returned.
    if (n <= 0 || out.size() + std::size_t(n) > max) break;
    out.append(buf, std::size_t(n));
  }
  ::close(fd);
  return out;
}

StateLock::~StateLock() {
  if (fd_ >= 0) ::close(fd_);
}

Result<void> StateLock::Take(const std::string& dir) {
  const std::string path = dir + "/lock";
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Err(SysErr("open " + path));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
    ::close(fd);
    return Err(path + " is not the service's lock file");
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // close may change errno, so it is kept for the comparison and put back for SysErr.
    int e = errno;
    ::close(fd);
    if (e == EWOULDBLOCK) return Err("another zorvik-service is running with the state folder " + dir);
    errno = e;
    return Err(SysErr("lock " + path));
  }
  // The open descriptor is what holds the lock: the destructor's close releases it, and the lock
  // file stays on disk.
  fd_ = fd;
  return {};
}

}  // namespace zv::service
