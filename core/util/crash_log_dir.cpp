#include "util/crash_log_dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace zv {

namespace {

// The folder itself is opened without following a link in its last part, so
// a link put in its place is not read through.
int OpenDir(const std::string& dir) {
  if (dir.empty()) return -1;
  return ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

bool IsRegular(int dirfd, const char* name) {
  struct stat st {};
  return ::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
}

std::vector<std::string> ListFd(int dirfd) {
  std::vector<std::string> names;
  int fd = ::dup(dirfd);
  if (fd < 0) return names;
  DIR* d = ::fdopendir(fd);
  if (!d) {
    ::close(fd);
    return names;
  }
  // The service keeps a bounded number; a folder filled by someone else is
  // still answered in bounded size.
  constexpr std::size_t kMaxNames = 1000;
  while (dirent* e = ::readdir(d)) {
    if (!IsCrashLogName(e->d_name) || !IsRegular(dirfd, e->d_name)) continue;
    names.emplace_back(e->d_name);
    if (names.size() >= kMaxNames) break;
  }
  ::closedir(d);
  // The name carries the time: newest first is a descending sort.
  std::sort(names.rbegin(), names.rend());
  return names;
}

}  // namespace

std::vector<std::string> CrashLogDir::List() const {
  int dirfd = OpenDir(dir_);
  if (dirfd < 0) return {};
  auto names = ListFd(dirfd);
  ::close(dirfd);
  return names;
}

std::optional<std::string> CrashLogDir::Read(std::string_view name) const {
  if (!IsCrashLogName(name)) return std::nullopt;
  int dirfd = OpenDir(dir_);
  if (dirfd < 0) return std::nullopt;
  auto names = ListFd(dirfd);
  if (std::find(names.begin(), names.end(), name) == names.end()) {
    ::close(dirfd);
    return std::nullopt;
  }
  // O_NONBLOCK: a fifo swapped in after the listing must not hold the reply.
  int fd = ::openat(dirfd, std::string(name).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  ::close(dirfd);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  if (std::size_t(st.st_size) > max_read_) ::lseek(fd, st.st_size - off_t(max_read_), SEEK_SET);
  std::string out;
  char buf[16384];
  while (out.size() < max_read_) {
    ssize_t n = ::read(fd, buf, std::min(sizeof buf, max_read_ - out.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, std::size_t(n));
  }
  ::close(fd);
  return out;
}

}  // namespace zv
