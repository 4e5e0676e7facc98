#pragma once
// The folder of crash logs: the last lines of a core that ended abnormally.
// Root-owned (0700), bounded in count and in the size of each log; names are
// generated here and a name given from outside is read only when it has
// exactly that form (no paths).
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "util/error.h"

namespace zv::service {

class CrashLogStore {
 public:
  CrashLogStore(std::string dir, std::size_t max_count = 20, std::size_t max_bytes = 64 * 1024);

  // Keeps text (its last max_bytes) under a new name; drops the oldest logs
  // beyond max_count. Returns the name.
  Result<std::string> Save(const std::string& text);
  // Names, oldest first.
  std::vector<std::string> List() const;
  // The text of one log; nullopt for a name that is not one of ours or not there.
  std::optional<std::string> Read(const std::string& name) const;

  static bool IsLogName(const std::string& name);
  const std::string& dir() const { return dir_; }

 private:
  Result<void> EnsureDir() const;
  std::string dir_;
  std::size_t max_count_, max_bytes_;
};

}  // namespace zv::service
