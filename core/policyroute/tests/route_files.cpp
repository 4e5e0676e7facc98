/*
 * Gives route tests a scratch folder and fills it with encoded lists: each list writer encodes its
 * entries, passes the bytes to the shared file writer and returns the path to open.
 */
#include "route_files.h"

#include <stdlib.h>

#include <fstream>
#include <stdexcept>

namespace zv::policyroute::testing {

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "zv-route-XXXXXX").string();
  // mkdtemp overwrites the six X characters in place, so it needs a writable buffer, and tmpl
  // names a real folder only after it succeeds.
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path_, ec);
}

void WriteFile(const std::string& path, std::span<const uint8_t> bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  if (!f) throw std::runtime_error("cannot write " + path);
}

Digest DigestOf(uint8_t b) {
  Digest d;
  d.fill(b);
  return d;
}

std::string WriteDomainList(const TempDir& dir, const std::string& name, const Digest& d,
                            const std::vector<std::string>& names) {
  auto path = dir.File(name);
  WriteFile(path, EncodeDomainList(d, names));
  return path;
}

std::string WriteCidrList(const TempDir& dir, const std::string& name,
                          const std::vector<CidrEntry>& entries) {
  auto path = dir.File(name);
  WriteFile(path, EncodeCidrFile(entries));
  return path;
}

}  // namespace zv::policyroute::testing
