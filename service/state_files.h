#pragma once
// Files the service writes as root. Its state folder is root's alone (0700,
// owned by the service's user, never reached through a link), and every file
// in it is created afresh with O_EXCL|O_NOFOLLOW and moved into place, so a
// link planted at any of its paths is replaced, never followed.
#include <optional>
#include <string>
#include <string_view>

#include "util/error.h"

namespace zv::service {

// Creates dir (0700) when missing; refuses a link, another user's folder, or
// one that others may write to.
Result<void> PrepareStateDir(const std::string& dir);

// Writes path as a new file holding text (mode 0600), replacing whatever was
// at path, a link included.
Result<void> WriteFileAtomic(const std::string& path, std::string_view text);

// A small regular file's text; nullopt for a link, a missing file or one larger than max.
std::optional<std::string> ReadStateFile(const std::string& path, std::size_t max = 1 << 20);

// One service per state folder: an exclusive lock held for the service's
// life. Taken before anything on the host is touched.
class StateLock {
 public:
  StateLock() = default;
  StateLock(const StateLock&) = delete;
  StateLock& operator=(const StateLock&) = delete;
  ~StateLock();
  Result<void> Take(const std::string& dir);

 private:
  int fd_ = -1;
};

}  // namespace zv::service
