/*
 * Replaces a resolver file with one naming the given DNS servers, and later puts the original
 * back. Point first has Backup keep the original, file or link, beside the path, then writes the
 * new text to a temporary file and renames it over the path, so readers see the old or the new
 * file whole. Restore renames the backup into place, which also removes it, so the next Point
 * makes a fresh one. While a backup exists, the swap counts as not undone and a repeated Point
 * leaves that backup alone.
 */
#include "util/resolv_conf.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>

namespace zv::resolvconf {

namespace {

// Reads errno, so call it before any close or unlink that could change it.
Error SysErr(const std::string& what) { return Error{what + ": " + std::strerror(errno)}; }

// "/etc/resolv.conf" gives "/etc", "/x" gives "/", and a bare "x" gives ".".
std::string Dir(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// A name beside path nobody else uses; created with O_EXCL / symlink, which
// fail rather than follow anything already there.
std::string TempName(const std::string& path) {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  std::ostringstream o;
  o << path << ".zv-tmp-" << ::getpid() << "-" << std::hex << rng();
  return o.str();
}

// A rename or link survives a crash only once its folder is synced. This is best effort: the
// change itself is already made, so failures are ignored.
void SyncDir(const std::string& path) {
  int fd = ::open(Dir(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

// The bytes are synced before success is returned, so a caller's rename cannot expose a name whose
// contents were not yet on disk.
Result<void> WriteNew(const std::string& tmp, const std::string& bytes, mode_t mode) {
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return Err(SysErr("create " + tmp));
  ::fchmod(fd, mode);  // not narrowed by the umask: the original's mode, exactly
  std::size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      auto e = SysErr("write " + tmp);
      ::close(fd);
      ::unlink(tmp.c_str());
      return Err(e);
    }
    // A write may take only part of the data; the loop goes on from there.
    off += std::size_t(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    auto e = SysErr("sync " + tmp);
    ::unlink(tmp.c_str());
    return Err(e);
  }
  return {};
}

Result<std::string> ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Err(SysErr("read " + path));
  std::ostringstream o;
  o << in.rdbuf();
  return o.str();
}

bool IsAddress(const std::string& s) {
  unsigned char buf[16];
  return ::inet_pton(AF_INET, s.c_str(), buf) == 1 || ::inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

// Makes tmp the backup unless one exists. A hard link refuses to replace, so
// an existing backup (the real original) is never overwritten.
Result<void> InstallBackup(const std::string& tmp, const std::string& backup) {
  // On Linux link() does not follow a symlink, so a kept link stays a link.
  if (::link(tmp.c_str(), backup.c_str()) == 0 || errno == EEXIST) {
    ::unlink(tmp.c_str());
    return {};
  }
  // A file system without hard links: check, then rename (one process at a time runs this).
  struct stat st {};
  if (::lstat(backup.c_str(), &st) == 0) {
    ::unlink(tmp.c_str());
    return {};
  }
  if (::rename(tmp.c_str(), backup.c_str()) != 0) {
    auto e = SysErr("keep " + backup);
    ::unlink(tmp.c_str());
    return Err(e);
  }
  return {};
}

Result<void> Backup(const std::string& path) {
  const std::string backup = BackupPath(path);
  struct stat st {};
  // lstat, so that even a dangling link counts as a backup. Copying again now could keep text
  // written by Point as if it were the original.
  if (::lstat(backup.c_str(), &st) == 0) return {};
  if (::lstat(path.c_str(), &st) != 0) return Err(SysErr("stat " + path));
  const std::string tmp = TempName(backup);
  if (S_ISLNK(st.st_mode)) {
    // One byte more than the target needs, since readlink cuts silently: for a length of 20 the
    // buffer is 21, and a result of 20 proves nothing was lost. A full buffer is doubled and read
    // again.
    std::string target(std::size_t(st.st_size > 0 ? st.st_size : 256) + 1, '\0');
    for (;;) {
      ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
      if (n < 0) return Err(SysErr("readlink " + path));
      if (std::size_t(n) < target.size()) {
        target.resize(std::size_t(n));
        break;
      }
      target.resize(target.size() * 2);
    }
    // The link is kept, not what it points to; a relative target still resolves because the backup
    // lies in the same folder.
    if (::symlink(target.c_str(), tmp.c_str()) != 0) return Err(SysErr("keep link " + path));
  } else if (S_ISREG(st.st_mode)) {
    auto bytes = ReadAll(path);
    if (!bytes) return Err(bytes.error());
    auto w = WriteNew(tmp, *bytes, st.st_mode & 07777);
    if (!w) return w;
  } else {
    return Err(path + " is neither a file nor a link");
  }
  auto r = InstallBackup(tmp, backup);
  if (r) SyncDir(backup);
  return r;
}

}  // namespace

std::string BackupPath(const std::string& path) { return path + ".zorvik-orig"; }

Result<void> Point(const std::string& path, const std::vector<std::string>& servers) {
  if (servers.empty()) return Err("no DNS server to point " + path + " at");
  for (const auto& s : servers)
    if (!IsAddress(s)) return Err("not an IP address: " + s);
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    // With no file there is nothing to replace, and none is created.
    if (errno == ENOENT) return {};
    return Err(SysErr("stat " + path));
  }
  // Nothing at path has changed yet, so a failed backup leaves the system as it was.
  if (auto b = Backup(path); !b) return b;
  std::string text = "# Written by zorviktun while the tunnel is up: every name goes to the tunnel's DNS.\n"
                     "# The original is kept in " + BackupPath(path) + " and put back when the tunnel stops.\n";
  // Search domains change which names are asked, not where: kept from the original.
  if (auto orig = ReadAll(BackupPath(path))) {
    // Read from the backup because path may already hold text from an earlier Point. If it cannot
    // be read, just these lines are missing.
    std::istringstream lines(*orig);
    std::string line;
    while (std::getline(lines, line)) {
      std::istringstream w(line);
      std::string key;
      w >> key;
      // The first word decides: "  search lan" is kept, "#search lan" is not.
      if (key == "search" || key == "domain") text += line + "\n";
    }
  }
  for (const auto& s : servers) text += "nameserver " + s + "\n";
  const std::string tmp = TempName(path);
  if (auto w = WriteNew(tmp, text, 0644); !w) return w;
  // If path is a link, the rename replaces the link itself and leaves the file it pointed to
  // untouched.
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    auto e = SysErr("replace " + path);
    ::unlink(tmp.c_str());
    return Err(e);
  }
  SyncDir(path);
  return {};
}

// Gives true when the original was put back and false when there was no backup, so a repeated call
// does no harm.
Result<bool> Restore(const std::string& path) {
  const std::string backup = BackupPath(path);
  struct stat st {};
  if (::lstat(backup.c_str(), &st) != 0) {
    if (errno == ENOENT) return false;
    return Err(SysErr("stat " + backup));
  }
  // Whatever is at path by now is replaced, including edits made since Point.
  if (::rename(backup.c_str(), path.c_str()) != 0) return Err(SysErr("restore " + path));
  SyncDir(path);
  return true;
}

}  // namespace zv::resolvconf
