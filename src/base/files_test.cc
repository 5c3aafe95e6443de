#include "base/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/testing.h"

namespace vorel {
namespace {

unsigned modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(Files, AtomicWriteReplacesWholeWithExactMode) {
  TempDir dir;
  std::string path = dir.file("voreld.json");
  ::umask(077);  // modes are explicit, not whatever the umask leaves
  ASSERT_FALSE(writeFile(path, "old", 0644));
  EXPECT_EQ(modeOf(path), 0644u);
  ASSERT_FALSE(writeFileAtomic(path, "new content"));
  EXPECT_EQ(*readFile(path), "new content");
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_FALSE(fileExists(path + ".tmp"));
  ::umask(022);
}

TEST(Files, AtomicWriteFailureLeavesOldContent) {
  TempDir dir;
  std::string path = dir.file("voreld.json");
  ASSERT_FALSE(writeFile(path, "old"));
  // The temporary name is taken by a folder, so the write fails before anything is renamed.
  ASSERT_FALSE(makeDirs(path + ".tmp"));
  Error err = writeFileAtomic(path, "new");
  ASSERT_TRUE(err);
  EXPECT_EQ(*readFile(path), "old");
}

TEST(Files, ReadErrors) {
  TempDir dir;
  auto missing = readFile(dir.file("absent"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(isNotExist(missing.error()));
  ASSERT_FALSE(writeFile(dir.file("big"), std::string(100, 'x')));
  auto big = readFile(dir.file("big"), 99);
  ASSERT_FALSE(big);
  EXPECT_FALSE(isNotExist(big.error()));
  EXPECT_TRUE(big.error().is(fileTooLargeError()));
  EXPECT_EQ(readFile(dir.file("big"), 100)->size(), 100u);
}

TEST(Files, MakeDirsCreatesParentsWithFolderMode) {
  TempDir dir;
  ::umask(077);
  std::string deep = dir.file("a/b/c");
  ASSERT_FALSE(makeDirs(deep));
  EXPECT_EQ(modeOf(dir.file("a")), 0755u);
  EXPECT_EQ(modeOf(deep), 0755u);
  EXPECT_FALSE(makeDirs(deep)) << "existing folder is fine";
  ::umask(022);
  ASSERT_FALSE(writeFile(dir.file("f"), "x"));
  EXPECT_TRUE(makeDirs(dir.file("f/sub")));
}

TEST(Files, PathHelpers) {
  EXPECT_EQ(joinPath("/var/lib/vorel", "paused"), "/var/lib/vorel/paused");
  EXPECT_EQ(joinPath("/var/lib/vorel/", "paused"), "/var/lib/vorel/paused");
  EXPECT_EQ(dirName("/var/lib/vorel/voreld.json"), "/var/lib/vorel");
  EXPECT_EQ(dirName("voreld.json"), ".");
  EXPECT_EQ(dirName("/voreld.json"), "/");
}

}  // namespace
}  // namespace vorel
