#include "platform/file_protection.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/files.h"
#include "base/testing.h"

namespace vorel {
namespace {

constexpr uid_t kNobody = 65534;

struct stat statOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st;
}

// A folder inside a fresh temporary folder, with a mode that RestrictToAdmins must narrow.
class RestrictToAdminsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    // Let an unprivileged child reach the folder inside.
    ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
    ASSERT_FALSE(makeDirs(folder_, 0755));
  }

  TempDir dir_;
  std::string folder_ = dir_.file("Vorel");
};

// Runs RestrictToAdmins in a child that has dropped root, and returns the error text it saw ("" for
// none), so the fallback is exercised for real even though the tests themselves run as root.
std::string restrictAsNobody(const std::string& folder) {
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(2);
    Error err = RestrictToAdmins(folder);
    const std::string& text = err.text();
    bool written = ::write(fds[1], text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::_exit(written ? 0 : 3);
  }
  ::close(fds[1]);
  std::string out;
  char buf[512];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  return out;
}

TEST_F(RestrictToAdminsTest, FolderBecomesRootOwnedAndOwnerOnly) {
  if (::geteuid() == 0) {
    // Start from someone else's folder, so the owner change is seen to happen.
    ASSERT_EQ(::chown(folder_.c_str(), kNobody, kNobody), 0);
  }
  ASSERT_FALSE(RestrictToAdmins(folder_));
  struct stat st = statOf(folder_);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  if (::geteuid() == 0) {
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_gid, 0u);
  }
}

TEST_F(RestrictToAdminsTest, WithoutRootOnlyTheModeIsSetAndItsResultReturned) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to drop privileges in a child";
  struct Case {
    const char* name;
    uid_t owner;            // owner of the folder before the call
    const char* wantError;  // "" or the text after the folder path
    unsigned wantMode;
  } kCases[] = {
      // chown fails, chmod works: the chown failure must not surface.
      {"own folder", kNobody, "", 0700},
      // Both fail: the chmod error comes back unwrapped.
      {"foreign folder", 0, ": Operation not permitted", 0755},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(::chmod(folder_.c_str(), 0755), 0);
    ASSERT_EQ(::chown(folder_.c_str(), c.owner, c.owner), 0);
    std::string got = restrictAsNobody(folder_);
    EXPECT_EQ(got, *c.wantError ? "chmod " + folder_ + c.wantError : "");
    struct stat st = statOf(folder_);
    EXPECT_EQ(st.st_mode & 07777, c.wantMode);
    EXPECT_EQ(st.st_uid, c.owner) << "the owner must stay as it was";
  }
}

TEST_F(RestrictToAdminsTest, NotAFolder) {
  ASSERT_FALSE(writeFile(dir_.file("file"), "x"));
  Error missing = RestrictToAdmins(dir_.file("absent"));
  ASSERT_TRUE(missing);
  EXPECT_TRUE(isNotExist(missing));
  Error file = RestrictToAdmins(dir_.file("file"));
  ASSERT_TRUE(file);
  EXPECT_EQ(file.text(), "open " + dir_.file("file") + ": Not a directory");
}

}  // namespace
}  // namespace vorel
