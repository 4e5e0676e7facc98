// The resolver configuration handling on files in a private temporary folder
// (the functions take the path, so nothing here comes near the machine's /etc).
#include "util/resolv_conf.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

namespace fs = std::filesystem;
using namespace zv;

namespace {

class ResolvConf : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zv-resolv-test.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = (dir_ / "resolv.conf").string();
  }
  void TearDown() override { fs::remove_all(dir_); }

  static std::string Read(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream o;
    o << in.rdbuf();
    return o.str();
  }
  void Write(const std::string& p, const std::string& text, mode_t mode) {
    { std::ofstream(p, std::ios::binary) << text; }
    ::chmod(p.c_str(), mode);
  }
  static mode_t Mode(const std::string& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode;
  }
  // Nothing but the named entries in the folder: no temporary file left over.
  void ExpectOnly(std::set<std::string> names) {
    std::set<std::string> got;
    for (auto& e : fs::directory_iterator(dir_)) got.insert(e.path().filename().string());
    EXPECT_EQ(got, names);
  }

  fs::path dir_;
  std::string path_;
};

TEST_F(ResolvConf, FileIsReplacedKeptOnceAndPutBackExactly) {
  const std::string orig = "# from DHCP\nsearch corp.example lan\nnameserver 192.0.2.53\noptions ndots:2\n";
  Write(path_, orig, 0640);
  ASSERT_TRUE(resolvconf::Point(path_, {"10.9.8.7"}));
  std::string now = Read(path_);
  EXPECT_NE(now.find("nameserver 10.9.8.7\n"), std::string::npos) << now;
  EXPECT_EQ(now.find("192.0.2.53"), std::string::npos) << "the old server must not stay: " << now;
  EXPECT_NE(now.find("search corp.example lan\n"), std::string::npos) << now;
  EXPECT_EQ(Read(resolvconf::BackupPath(path_)), orig);

  // The session's server changes: the backup still holds the real original,
  // not the file written for the first server.
  ASSERT_TRUE(resolvconf::Point(path_, {"10.9.8.6"}));
  now = Read(path_);
  EXPECT_NE(now.find("nameserver 10.9.8.6\n"), std::string::npos) << now;
  EXPECT_EQ(now.find("10.9.8.7"), std::string::npos) << now;
  EXPECT_EQ(Read(resolvconf::BackupPath(path_)), orig);
  ExpectOnly({"resolv.conf", "resolv.conf.zorvik-orig"});

  auto r = resolvconf::Restore(path_);
  ASSERT_TRUE(r);
  EXPECT_TRUE(*r);
  EXPECT_EQ(Read(path_), orig);
  EXPECT_EQ(Mode(path_) & 07777, 0640u);
  ExpectOnly({"resolv.conf"});
  // Nothing kept any more: a second restore is a no-op.
  r = resolvconf::Restore(path_);
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  EXPECT_EQ(Read(path_), orig);
}

TEST_F(ResolvConf, SymlinkStaysALinkWithItsTarget) {
  // A relative target (as a resolver manager leaves it), an absolute one, and
  // one that points nowhere (its manager is not running): each comes back as
  // the same link, and the link's target file is never written through.
  fs::create_directory(dir_ / "run");
  const std::string target_file = (dir_ / "run" / "stub.conf").string();
  Write(target_file, "nameserver 127.0.0.53\nsearch home\n", 0644);
  for (const std::string& target : {std::string("run/stub.conf"), target_file, std::string("run/missing.conf")}) {
    SCOPED_TRACE(target);
    ASSERT_EQ(::symlink(target.c_str(), path_.c_str()), 0);
    ASSERT_TRUE(resolvconf::Point(path_, {"10.1.1.1", "fd00::53"}));
    EXPECT_TRUE(S_ISREG(Mode(path_)));
    const std::string now = Read(path_);
    EXPECT_NE(now.find("nameserver 10.1.1.1\nnameserver fd00::53\n"), std::string::npos) << now;
    EXPECT_EQ(fs::read_symlink(resolvconf::BackupPath(path_)).string(), target);
    EXPECT_EQ(Read(target_file), "nameserver 127.0.0.53\nsearch home\n");

    auto r = resolvconf::Restore(path_);
    ASSERT_TRUE(r);
    EXPECT_TRUE(*r);
    EXPECT_TRUE(S_ISLNK(Mode(path_)));
    EXPECT_EQ(fs::read_symlink(path_).string(), target);
    EXPECT_FALSE(fs::exists(fs::symlink_status(resolvconf::BackupPath(path_))));
    fs::remove(path_);
  }
}

TEST_F(ResolvConf, AfterACrashTheNextStartRestoresTheOriginal) {
  // A run points the file and is killed: the backup is all that is left of
  // the original. The next run restores first and then points again, and its
  // own stop leaves the machine as it was before the first run.
  const std::string orig = "nameserver 192.0.2.1\n";
  Write(path_, orig, 0644);
  ASSERT_TRUE(resolvconf::Point(path_, {"10.0.0.53"}));
  // (killed here)
  auto r = resolvconf::Restore(path_);
  ASSERT_TRUE(r);
  EXPECT_TRUE(*r);
  EXPECT_EQ(Read(path_), orig);
  ASSERT_TRUE(resolvconf::Point(path_, {"10.0.0.54"}));
  EXPECT_EQ(Read(resolvconf::BackupPath(path_)), orig);
  ASSERT_TRUE(resolvconf::Restore(path_));
  EXPECT_EQ(Read(path_), orig);
}

TEST_F(ResolvConf, RefusesWhatIsNotAnAddressAndChangesNothing) {
  const std::string orig = "nameserver 192.0.2.1\n";
  Write(path_, orig, 0644);
  for (const std::string& bad : {std::string("10.0.0.1\nnameserver 203.0.113.66"), std::string(""),
                                std::string("dns.example"), std::string("10.0.0.1 ")}) {
    SCOPED_TRACE(bad);
    auto r = resolvconf::Point(path_, {bad});
    ASSERT_FALSE(r);
    EXPECT_FALSE(r.error().msg.empty());
  }
  EXPECT_FALSE(resolvconf::Point(path_, {}));
  EXPECT_EQ(Read(path_), orig);
  ExpectOnly({"resolv.conf"});
}

TEST_F(ResolvConf, MissingFileIsLeftMissing) {
  ASSERT_TRUE(resolvconf::Point(path_, {"10.0.0.53"}));
  ExpectOnly({});
  auto r = resolvconf::Restore(path_);
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
}

}  // namespace
