/*
 * Runs ResolvConf on files in a temporary folder, so the machine's own resolv.conf stays out of
 * it. The tests follow the hand-over: read the network's file, point it at the agent, point again,
 * restore, with a plain file, with a symlink and with the backup gone. An Error is true when
 * something failed, so ASSERT_FALSE around a call means it must succeed.
 */
#include "platform/resolv_conf.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/files.h"
#include "base/testing.h"

namespace vorel {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

class ResolvConfTest : public ::testing::Test {
 protected:
  // Declared before rc_, whose paths are built from it: members are initialised in declaration
  // order.
  TempDir dir_;
  ResolvConf rc_{.path = dir_.file("resolv.conf"), .backupPath = dir_.file("resolv.conf.vorel-backup")};
  std::string network_ = "# from DHCP\nnameserver 192.168.1.1\nnameserver fd00::1\nsearch home.arpa lan\noptions edns0\n";

  std::string read(const std::string& path) { return *readFile(path); }
};

TEST_F(ResolvConfTest, ReadsServersByFamilyAndTheLastSearchLine) {
  ASSERT_FALSE(writeFile(rc_.path, "domain old.example\n" + network_ + "nameserver ::ffff:10.0.0.1\n"));
  AdapterInfo a = *rc_.read();
  EXPECT_EQ(a.name, rc_.path);
  EXPECT_THAT(a.servers, ElementsAre("192.168.1.1", "10.0.0.1"));
  EXPECT_THAT(a.servers6, ElementsAre("fd00::1"));
  // The search line replaces the earlier domain line's old.example instead of adding to it.
  EXPECT_THAT(a.searchDomains, ElementsAre("home.arpa", "lan"));
}

TEST_F(ResolvConfTest, PointThenRestoreGivesBackTheNetworksFileExactly) {
  ASSERT_FALSE(writeFile(rc_.path, network_, 0644));
  ASSERT_FALSE(rc_.point());
  EXPECT_TRUE(rc_.pointed());
  std::string ours = read(rc_.path);
  EXPECT_THAT(ours, HasSubstr("nameserver 127.0.0.1\nnameserver ::1\n"));
  EXPECT_THAT(ours, HasSubstr("search home.arpa lan\noptions edns0\n")) << "short names keep working";
  EXPECT_THAT(ours, ::testing::Not(HasSubstr("192.168.1.1")));
  AdapterInfo a = *rc_.read();
  EXPECT_TRUE(adapterCovered(a));

  struct stat st {};
  ASSERT_EQ(::stat(rc_.path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u) << "every program must be able to read it";

  // The marker makes point() skip the backup step; otherwise the agent's own file would overwrite
  // the network's copy.
  ASSERT_FALSE(rc_.point()) << "pointing again only rewrites";
  EXPECT_EQ(read(rc_.backupPath), network_) << "the network's copy must survive a second point";

  ASSERT_FALSE(rc_.restore());
  EXPECT_EQ(read(rc_.path), network_);
  EXPECT_FALSE(fileExists(rc_.backupPath));
  // The marker is gone now, so restore() returns before the rename, which would fail for want of a
  // backup.
  ASSERT_FALSE(rc_.restore()) << "restoring a file the agent did not write changes nothing";
  EXPECT_EQ(read(rc_.path), network_);
}

TEST_F(ResolvConfTest, ASymlinkedFileComesBackAsTheSameSymlink) {
  std::string target = dir_.file("stub-resolv.conf");
  ASSERT_FALSE(writeFile(target, network_));
  ASSERT_EQ(::symlink(target.c_str(), rc_.path.c_str()), 0);
  ASSERT_FALSE(rc_.point());
  EXPECT_EQ(read(target), network_) << "the file behind the link is not touched";
  ASSERT_FALSE(rc_.restore());
  char buf[4096];
  // readlink writes no terminating zero, so the string is built from the returned length.
  ssize_t n = ::readlink(rc_.path.c_str(), buf, sizeof buf);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), target);
}

TEST_F(ResolvConfTest, ALostBackupIsAnErrorNotAnEmptyFile) {
  ASSERT_FALSE(writeFile(rc_.path, network_));
  ASSERT_FALSE(rc_.point());
  ASSERT_FALSE(removeFile(rc_.backupPath));
  // The marker is still there but the rename finds no backup, so restore() reports the loss and
  // leaves the path as it was.
  Error err = rc_.restore();
  EXPECT_THAT(err.text(), HasSubstr("was written by the agent but the network's copy"));
  EXPECT_TRUE(rc_.pointed()) << "the agent's file stays rather than leaving no DNS at all";
}

}  // namespace
}  // namespace vorel
