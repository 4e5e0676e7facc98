#include "policyroute/domain.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <vector>

#include "log/log.h"
#include "policyroute/domain_file.h"
#include "util/bytes.h"

namespace zv::policyroute {

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kReadBuffer = 4096;
// The map only reserves address space; it grows on demand during an import.
constexpr std::size_t kInitialMapSize = std::size_t(64) << 20;
constexpr std::size_t kMaxMapSize = std::size_t(64) << 30;

std::string MdbError(int rc) { return mdb_strerror(rc); }

MDB_val Val(std::string_view s) { return MDB_val{s.size(), const_cast<char*>(s.data())}; }

Result<void> MakeWorkDir(const std::string& dir) {
  if (dir.empty()) return Err("mkdir : no such file or directory");
  std::error_code ec;
  fs::path p(dir), cur;
  for (const auto& part : p) {
    cur /= part;
    if (fs::is_directory(cur, ec)) continue;
    if (!fs::create_directory(cur, ec) && ec)
      return Err("mkdir " + cur.string() + ": " + ec.message());
    fs::permissions(cur, fs::perms(0755), fs::perm_options::replace, ec);
  }
  if (!fs::is_directory(p, ec)) return Err("mkdir " + dir + ": not a directory");
  return {};
}

// The list file, read through one 4096-byte buffer.
class ListFile {
 public:
  ~ListFile() {
    if (f_) std::fclose(f_);
  }
  Result<void> Open(const std::string& path) {
    f_ = std::fopen(path.c_str(), "rb");
    if (!f_) return Err("open " + path + ": " + std::strerror(errno));
    std::setvbuf(f_, nullptr, _IOFBF, kReadBuffer);
    return {};
  }
  // Fills buf completely; "EOF" when nothing was left, "unexpected EOF" when part was.
  Result<void> ReadFull(std::span<uint8_t> buf) {
    std::size_t n = std::fread(buf.data(), 1, buf.size(), f_);
    if (n == buf.size()) return {};
    if (std::ferror(f_)) return Err(std::strerror(errno));
    return Err(n == 0 ? "EOF" : "unexpected EOF", Errc::kEof);
  }
  Result<std::vector<uint8_t>> ReadAll() {
    std::vector<uint8_t> out;
    uint8_t chunk[1 << 16];
    for (;;) {
      std::size_t n = std::fread(chunk, 1, sizeof chunk, f_);
      out.insert(out.end(), chunk, chunk + n);
      if (n < sizeof chunk) break;
    }
    if (std::ferror(f_)) return Err(std::strerror(errno));
    return out;
  }

 private:
  std::FILE* f_ = nullptr;
};

// A write transaction aborted on every way out unless committed.
struct Txn {
  MDB_txn* t = nullptr;
  ~Txn() {
    if (t) mdb_txn_abort(t);
  }
  int Commit() {
    int rc = mdb_txn_commit(t);
    t = nullptr;
    return rc;
  }
};

bool GrowMap(MDB_env* env) {
  MDB_envinfo info;
  if (mdb_env_info(env, &info) != 0) return false;
  std::size_t next = info.me_mapsize * 2;
  if (next > kMaxMapSize) return false;
  return mdb_env_set_mapsize(env, next) == 0;
}

// Stores one batch of names in one write transaction. The map is grown and the
// batch run again when the store runs out of room.
Result<void> PutBatch(MDB_env* env, std::span<const std::string_view> names) {
  for (;;) {
    Txn txn;
    int rc = mdb_txn_begin(env, nullptr, 0, &txn.t);
    if (rc) return Err(MdbError(rc));
    MDB_dbi dbi;
    rc = mdb_dbi_open(txn.t, kDomainBucket, MDB_CREATE, &dbi);
    if (rc) {
      log::Error("failed to create bucket: {}", MdbError(rc));
      return Err(MdbError(rc));
    }
    static const char kOne = 0x01;
    MDB_val one{1, const_cast<char*>(&kOne)};
    bool full = false;
    for (auto name : names) {
      MDB_val k = Val(name);
      rc = mdb_put(txn.t, dbi, &k, &one, 0);
      if (rc == MDB_MAP_FULL) {
        full = true;
        break;
      }
      if (rc) {
        log::Error("failed to put domain: {}", MdbError(rc));
        return Err(MdbError(rc));
      }
    }
    if (!full) {
      rc = txn.Commit();
      if (rc == 0) return {};
      if (rc != MDB_MAP_FULL) return Err(MdbError(rc));
    }
    mdb_txn_abort(txn.t);
    txn.t = nullptr;
    if (!GrowMap(env)) {
      log::Error("failed to put domain: {}", MdbError(MDB_MAP_FULL));
      return Err(MdbError(MDB_MAP_FULL));
    }
  }
}

Result<void> PutDigest(MDB_env* env, const Digest& digest) {
  for (;;) {
    Txn txn;
    int rc = mdb_txn_begin(env, nullptr, 0, &txn.t);
    if (rc) return Err(MdbError(rc));
    MDB_dbi dbi;
    rc = mdb_dbi_open(txn.t, kDomainBucket, 0, &dbi);
    if (rc == MDB_NOTFOUND) {
      log::Error("failed to get bucket: bucket {} not found", kDomainBucket);
      return Err("bucket not found");
    }
    if (rc) return Err(MdbError(rc));
    MDB_val k = Val(kDigestKey);
    MDB_val v{digest.size(), const_cast<uint8_t*>(digest.data())};
    rc = mdb_put(txn.t, dbi, &k, &v, 0);
    if (rc == 0) rc = txn.Commit();
    if (rc == 0) return {};
    if (rc != MDB_MAP_FULL || !GrowMap(env)) return Err(MdbError(rc));
  }
}

}  // namespace

std::unique_ptr<BotdbDomainMatcher> NewBotdbDomainMatcher(const std::string& domainFile,
                                                          const std::string& workDir,
                                                          std::stop_token stop) {
  // 1. work folder
  if (auto r = MakeWorkDir(workDir); !r) {
    log::Error("failed to create work dir: {}", r.error().msg);
    return nullptr;
  }

  // 2. database: one file, held exclusively for the life of the matcher
  std::unique_ptr<BotdbDomainMatcher> m(new BotdbDomainMatcher());
  const std::string dbPath = (fs::path(workDir) / kDomainDbFile).string();
  auto lock = FileLock::Acquire(dbPath, kDbLockTimeout);
  if (!lock) {
    log::Error("failed to open domain file: {}", lock.error().msg);
    return nullptr;
  }
  m->lock_ = std::move(*lock);
  int rc = mdb_env_create(&m->db_);
  if (rc == 0) rc = mdb_env_set_maxdbs(m->db_, 2);
  if (rc == 0) rc = mdb_env_set_mapsize(m->db_, kInitialMapSize);
  // No lock file beside the data file: the file lock above keeps other openers
  // out, and after the import this process only reads.
  if (rc == 0)
    rc = mdb_env_open(m->db_, dbPath.c_str(), MDB_NOSUBDIR | MDB_NOLOCK | MDB_NOTLS, 0644);
  if (rc) {
    log::Error("failed to open domain file: {}", MdbError(rc));
    return nullptr;  // the destructor closes what was opened
  }
  m->max_key_ = std::size_t(mdb_env_get_maxkeysize(m->db_));

  // 3. list file
  ListFile list;
  if (auto r = list.Open(domainFile); !r) {
    log::Error("failed to open domain file: {}", r.error().msg);
    return nullptr;
  }

  // 4. digest
  Digest digest{};
  if (auto r = list.ReadFull(digest); !r) {
    log::Error("failed to read md5: {}", r.error().msg);
    return nullptr;
  }

  // 5. decide
  bool doImport = true, doDelete = false;
  {
    Txn txn;
    rc = mdb_txn_begin(m->db_, nullptr, MDB_RDONLY, &txn.t);
    MDB_dbi dbi;
    if (rc == 0) {
      rc = mdb_dbi_open(txn.t, kDomainBucket, 0, &dbi);
      if (rc == MDB_NOTFOUND) {
        rc = 0;  // bucket absent: import
      } else if (rc == 0) {
        MDB_val k = Val(kDigestKey), v;
        rc = mdb_get(txn.t, dbi, &k, &v);
        if (rc == MDB_NOTFOUND) {
          rc = 0;
          log::Info("DOMAIN DB MD5({}) not found, create new bucket", HexText(digest));
        } else if (rc == 0) {
          std::span<const uint8_t> stored(static_cast<const uint8_t*>(v.mv_data), v.mv_size);
          if (std::ranges::equal(stored, digest)) {
            MDB_stat st;
            rc = mdb_stat(txn.t, dbi, &st);
            if (rc == 0) {
              log::Info("DOMAIN DB MD5({}) matched, no need to update, current domain count: {}",
                        HexText(stored), st.ms_entries);
              doImport = false;
            }
          } else {
            log::Info("DOMAIN DB MD5({} != {}) not match, delete bucket", HexText(stored),
                      HexText(digest));
            doDelete = true;
          }
        }
      }
    }
    if (rc) {
      log::Error("failed to update domain db: {}", MdbError(rc));
      return nullptr;
    }
  }

  // 6. drop the old names
  if (doDelete) {
    Txn txn;
    MDB_dbi dbi;
    rc = mdb_txn_begin(m->db_, nullptr, 0, &txn.t);
    if (rc == 0) rc = mdb_dbi_open(txn.t, kDomainBucket, 0, &dbi);
    if (rc == 0) rc = mdb_drop(txn.t, dbi, 1);
    if (rc == 0) rc = txn.Commit();
    if (rc) {
      log::Error("failed to delete bucket: {}", MdbError(rc));
      return nullptr;
    }
  }

  // 8. import
  if (doImport) {
    uint8_t countBytes[4];
    if (auto r = list.ReadFull(countBytes); !r) {
      log::Error("failed to read domain count: {}", r.error().msg);
      return nullptr;
    }
    const uint32_t count = U32(countBytes);
    log::Info("domain count: {}", count);
    auto rest = list.ReadAll();
    if (!rest) {
      log::Error("failed to read domain: {}", rest.error().msg);
      return nullptr;
    }
    // The whole list is checked before the first name is written, so a file
    // that does not fit the format leaves nothing half-imported behind.
    auto names = ParseDomainEntries(*rest, count, m->max_key_);
    if (!names) {
      log::Error("failed to read domain: {}", names.error().msg);
      return nullptr;
    }
    std::size_t lost = 0;
    for (std::size_t at = 0; at < names->size(); at += kImportBatch) {
      if (stop.stop_requested()) {
        log::Info("domain import stopped after {} of {} names", at, names->size());
        return nullptr;
      }
      const std::size_t n = std::min(kImportBatch, names->size() - at);
      // A failed batch does not end the import; its names are counted as lost.
      if (!PutBatch(m->db_, std::span(*names).subspan(at, n))) lost += n;
    }
    if (lost) {
      // Without the digest the next start imports the list again.
      log::Error("failed to put domain: {} of {} names not stored, digest not recorded", lost,
                 names->size());
    } else {
      (void)PutDigest(m->db_, digest);  // logs itself when the bucket is missing
    }
  }

  // The handle Match uses; absent when the list was empty.
  {
    Txn txn;
    MDB_dbi dbi;
    if (mdb_txn_begin(m->db_, nullptr, MDB_RDONLY, &txn.t) == 0 &&
        mdb_dbi_open(txn.t, kDomainBucket, 0, &dbi) == 0 && txn.Commit() == 0)
      m->bucket_ = dbi;
  }
  return m;
}

BotdbDomainMatcher::~BotdbDomainMatcher() { (void)Close(); }

Result<void> BotdbDomainMatcher::Close() {
  if (db_) {
    mdb_env_close(db_);
    db_ = nullptr;
  }
  bucket_.reset();
  lock_.Release();
  return {};
}

bool BotdbDomainMatcher::Match(std::string_view domain) const {
  if (!db_) return false;
  std::string name(domain);
  if (!name.empty() && name.back() == '.') name.pop_back();
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) {
    return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : char(c);
  });
  // Start of every label; the suffix from label i onward is the name from there.
  std::vector<std::size_t> starts{0};
  for (std::size_t i = 0; i < name.size(); ++i)
    if (name[i] == '.') starts.push_back(i + 1);
  if (starts.size() < 2) return false;
  for (std::size_t i = starts.size() - 1; i-- > 0;) {
    if (Lookup(std::string_view(name).substr(starts[i]))) return true;
  }
  return false;
}

bool BotdbDomainMatcher::Lookup(std::string_view candidate) const {
  if (!bucket_) {
    log::Error("failed to get bucket");
    return false;
  }
  Txn txn;
  int rc = mdb_txn_begin(db_, nullptr, MDB_RDONLY, &txn.t);
  if (rc) {
    log::Error("call db view failed: {}", MdbError(rc));
    return false;
  }
  const std::string dotted = "." + std::string(candidate);
  for (std::string_view key : {candidate, std::string_view(dotted)}) {
    if (key.size() > max_key_) continue;  // longer than any stored key
    MDB_val k = Val(key), v;
    rc = mdb_get(txn.t, *bucket_, &k, &v);
    if (rc == 0) return true;
    if (rc != MDB_NOTFOUND) {
      log::Error("call db view failed: {}", MdbError(rc));
      return false;
    }
  }
  return false;
}

}  // namespace zv::policyroute
