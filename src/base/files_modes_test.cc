#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/files.h"
#include "base/testing.h"

// The files' modes, on the systems that have them.

namespace vorel {
namespace {

unsigned modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Modes are explicit, not whatever the umask leaves.
TEST(FileModes, ExplicitWhateverTheUmask) {
  TempDir dir;
  std::string path = dir.file("voreld.json");
  std::string deep = dir.file("a/b/c");
  ::umask(077);
  ASSERT_FALSE(writeFile(path, "old", 0644));
  EXPECT_EQ(modeOf(path), 0644u);
  ASSERT_FALSE(writeFileAtomic(path, "new content"));
  EXPECT_EQ(modeOf(path), 0600u) << "the replacement has the mode asked for, not the old file's";
  ASSERT_FALSE(makeDirs(deep));
  EXPECT_EQ(modeOf(dir.file("a")), 0755u);
  EXPECT_EQ(modeOf(deep), 0755u);
  ::umask(022);
}

}  // namespace
}  // namespace vorel
