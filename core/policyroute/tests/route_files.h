#pragma once
// Temporary folders and the two binary route files for the tests.
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "policyroute/cidr_file.h"
#include "policyroute/domain_file.h"

namespace zv::policyroute::testing {

// A fresh folder under the system's temp folder, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::filesystem::path& path() const { return path_; }
  std::string File(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

void WriteFile(const std::string& path, std::span<const uint8_t> bytes);

// A digest whose every byte is b (lists only need distinct digests).
Digest DigestOf(uint8_t b);

std::string WriteDomainList(const TempDir& dir, const std::string& name, const Digest& d,
                            const std::vector<std::string>& names);
std::string WriteCidrList(const TempDir& dir, const std::string& name,
                          const std::vector<CidrEntry>& entries);

}  // namespace zv::policyroute::testing
