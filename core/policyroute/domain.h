#pragma once
// The smart-route domain database: the binary domain list imported once into an
// embedded key-value file ("domain.db" in the work folder, database "domains"),
// re-imported only when the list's digest changes, and queried by name suffix.
#include <lmdb.h>

#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "policyroute/file_lock.h"
#include "util/error.h"

namespace zv::policyroute {

inline constexpr const char* kDomainDbFile = "domain.db";
inline constexpr const char* kDomainBucket = "domains";
inline constexpr const char* kDigestKey = "md5";
inline constexpr std::size_t kImportBatch = 1000;
inline constexpr std::chrono::milliseconds kDbLockTimeout{1000};

class BotdbDomainMatcher {
 public:
  ~BotdbDomainMatcher();
  BotdbDomainMatcher(const BotdbDomainMatcher&) = delete;
  BotdbDomainMatcher& operator=(const BotdbDomainMatcher&) = delete;

  // True when the name or one of its parent domains (two labels or more) is
  // listed, bare or with a leading dot. Safe from many threads at once.
  bool Match(std::string_view domain) const;

  // Closes the database; Match answers false afterwards. Not to be called while
  // another thread is inside Match.
  Result<void> Close();

 private:
  friend std::unique_ptr<BotdbDomainMatcher> NewBotdbDomainMatcher(const std::string&,
                                                                   const std::string&,
                                                                   std::stop_token);
  BotdbDomainMatcher() = default;
  bool Lookup(std::string_view candidate) const;

  MDB_env* db_ = nullptr;
  // The database handle of "domains", opened once when the matcher is complete:
  // the store does not allow handles to be opened by parallel transactions.
  std::optional<MDB_dbi> bucket_;
  std::size_t max_key_ = 0;
  FileLock lock_;
};

// Opens (and when needed imports into) workDir/domain.db from the list file.
// Logs the reason and returns null on any failure. A stop request ends an
// import between two batches (the digest is then not recorded).
std::unique_ptr<BotdbDomainMatcher> NewBotdbDomainMatcher(const std::string& domainFile,
                                                          const std::string& workDir,
                                                          std::stop_token stop = {});

}  // namespace zv::policyroute
