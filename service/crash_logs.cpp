/*
 * Keeps crash texts as files in one private folder and hands them back by name. Save checks the
 * folder, writes the end of the text under an unused name, then uses List to drop the oldest
 * files. IsLogName guards both List and Read, so other files in the folder are neither counted,
 * deleted nor read.
 */
#include "service/crash_logs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace zv::service {

namespace fs = std::filesystem;

// At least one log is kept: with a count of 0, Save would delete the file it had just written.
CrashLogStore::CrashLogStore(std::string dir, std::size_t max_count, std::size_t max_bytes)
    : dir_(std::move(dir)), max_count_(std::max<std::size_t>(1, max_count)), max_bytes_(max_bytes) {}

// crash-YYYYMMDD-HHMMSS-NNNNNN.log: sortable by time, with a sequence that
// keeps two logs of the same second apart.
bool CrashLogStore::IsLogName(const std::string& n) {
  // A '0' in the form stands for any digit and every other character must match itself, so a slash
  // or ".." cannot pass. The digits need not make a real date.
  static constexpr std::string_view kForm = "crash-00000000-000000-000000.log";
  if (n.size() != kForm.size()) return false;
  for (std::size_t i = 0; i < n.size(); ++i) {
    if (kForm[i] == '0') {
      if (n[i] < '0' || n[i] > '9') return false;
    } else if (n[i] != kForm[i]) {
      return false;
    }
  }
  return true;
}

Result<void> CrashLogStore::EnsureDir() const {
  std::error_code ec;
  fs::create_directories(dir_, ec);
  if (ec) return Err("create " + dir_ + ": " + ec.message());
  // lstat does not follow links: create_directories is content with a link to a folder, but here
  // such a link is refused.
  struct stat st {};
  if (::lstat(dir_.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return Err(dir_ + " is not a folder");
  if (st.st_uid != ::geteuid()) return Err(dir_ + " belongs to another user");
  if ((st.st_mode & 0777) != 0700) ::chmod(dir_.c_str(), 0700);
  return {};
}

Result<std::string> CrashLogStore::Save(const std::string& text) {
  if (auto d = EnsureDir(); !d) return Err(d.error());
  static std::atomic<unsigned> seq{0};
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &tm);
  std::string name;
  int fd = -1;
  for (int attempt = 0; attempt < 1000 && fd < 0; ++attempt) {
    char n[64];
    // The sequence starts from the process id: with pid 4321 the first name ends in 004321 and the
    // next in 004322. The remainder keeps it to the six digits IsLogName asks for.
    std::snprintf(n, sizeof n, "crash-%s-%06u.log", stamp, (seq++ + unsigned(::getpid())) % 1000000);
    name = n;
    fd = ::open((dir_ + "/" + name).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    // Only a taken name is worth another try with the next number; any other error would come back
    // each time.
    if (fd < 0 && errno != EEXIST) return Err("create crash log: " + std::string(std::strerror(errno)));
  }
  if (fd < 0) return Err("no free crash log name");
  std::string_view keep = text;
  // Cuts from the front, as the last lines are the ones wanted: of 70000 bytes with a limit of
  // 65536, the first 4464 go.
  if (keep.size() > max_bytes_) keep = keep.substr(keep.size() - max_bytes_);
  bool ok = ::write(fd, keep.data(), keep.size()) == ssize_t(keep.size());
  ::close(fd);
  if (!ok) return Err("write crash log failed");

  auto names = List();
  // With 22 logs and a limit of 20, i takes 0 and 1, the two oldest. Adding to i, not subtracting
  // from the size, avoids unsigned wrap-around when there are fewer logs than the limit.
  for (std::size_t i = 0; i + max_count_ < names.size(); ++i) ::unlink((dir_ + "/" + names[i]).c_str());
  return name;
}

std::vector<std::string> CrashLogStore::List() const {
  std::vector<std::pair<fs::file_time_type, std::string>> found;
  std::error_code ec;
  for (auto it = fs::directory_iterator(dir_, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    auto n = it->path().filename().string();
    if (!IsLogName(n)) continue;
    std::error_code e2;
    found.emplace_back(fs::last_write_time(it->path(), e2), n);
  }
  // Orders by modification time, then by name for equal times. A file whose time cannot be read
  // gets the smallest time and so counts as oldest.
  std::sort(found.begin(), found.end());
  std::vector<std::string> names;
  for (auto& f : found) names.push_back(std::move(f.second));
  return names;
}

std::optional<std::string> CrashLogStore::Read(const std::string& name) const {
  if (!IsLogName(name)) return std::nullopt;
  int fd = ::open((dir_ + "/" + name).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[8192];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0 && out.size() <= max_bytes_) out.append(buf, std::size_t(n));
  ::close(fd);
  return out;
}

}  // namespace zv::service
