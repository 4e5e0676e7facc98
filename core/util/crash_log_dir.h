#pragma once
// The folder where the local service keeps the core's crash logs, read by the
// core's control port for the app's log pages. The folder is the service's:
// only names of the service's own form that the folder's listing shows are
// read, never followed through links, never a path, and a reply is bounded.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zv {

// crash-YYYYMMDD-HHMMSS-NNNNNN.log: sortable by time, with a sequence that
// keeps two logs of the same second apart. The service makes the names; both
// sides check them with this one test.
bool IsCrashLogName(std::string_view name);

class CrashLogDir {
 public:
  // A reply holds at most this much of a log: its end, where the crash is.
  static constexpr std::size_t kMaxRead = 256 * 1024;

  explicit CrashLogDir(std::string dir, std::size_t max_read = kMaxRead) : dir_(std::move(dir)), max_read_(max_read) {}

  // Names of the regular files of crash-log form, newest first. Empty when
  // there is no folder.
  std::vector<std::string> List() const;
  // The log's text (its last max_read bytes), or nullopt when name is not a
  // listed regular file of crash-log form.
  std::optional<std::string> Read(std::string_view name) const;

  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
  std::size_t max_read_;
};

}  // namespace zv
