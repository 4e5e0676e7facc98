// Windows build only. The folder's ACL keeps other users out of it; links in
// it are not followed (a reparse point is not a regular file here).
#include <algorithm>
#include <filesystem>
#include <fstream>

#include "util/crash_log_dir.h"

namespace zv {

namespace fs = std::filesystem;

namespace {

bool IsRegular(const fs::directory_entry& e) {
  std::error_code ec;
  return e.symlink_status(ec).type() == fs::file_type::regular && !ec;
}

}  // namespace

std::vector<std::string> CrashLogDir::List() const {
  std::vector<std::string> names;
  if (dir_.empty()) return names;
  std::error_code ec;
  fs::directory_iterator it(fs::u8path(dir_), ec), end;
  // The service keeps a bounded number; a folder filled by someone else is
  // still answered in bounded size.
  constexpr std::size_t kMaxNames = 1000;
  for (; !ec && it != end; it.increment(ec)) {
    const std::string n = it->path().filename().string();
    if (!IsCrashLogName(n) || !IsRegular(*it)) continue;
    names.push_back(n);
    if (names.size() >= kMaxNames) break;
  }
  std::sort(names.rbegin(), names.rend());
  return names;
}

std::optional<std::string> CrashLogDir::Read(std::string_view name) const {
  if (!IsCrashLogName(name)) return std::nullopt;
  auto names = List();
  if (std::find(names.begin(), names.end(), name) == names.end()) return std::nullopt;
  std::ifstream f(fs::u8path(dir_) / std::string(name), std::ios::binary);
  if (!f) return std::nullopt;
  f.seekg(0, std::ios::end);
  const auto size = std::size_t(f.tellg());
  f.seekg(size > max_read_ ? std::streamoff(size - max_read_) : 0);
  std::string out(std::min(size, max_read_), '\0');
  f.read(out.data(), std::streamsize(out.size()));
  out.resize(std::size_t(f.gcount()));
  return out;
}

}  // namespace zv
