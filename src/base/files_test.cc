/*
 * Exercises the file functions against real files in a temporary folder: replacing, refusing,
 * creating and removing, then the pure path helpers. An Error converts to true when something
 * failed, so ASSERT_FALSE around a call means it succeeded.
 */
#include "base/files.h"

#include <gtest/gtest.h>

#include "base/testing.h"

namespace vorel {
namespace {

TEST(Files, AtomicWriteReplacesWhole) {
  TempDir dir;
  std::string path = dir.file("voreld.json");
  ASSERT_FALSE(writeFile(path, "old"));
  ASSERT_FALSE(writeFileAtomic(path, "new content"));
  EXPECT_EQ(*readFile(path), "new content");
  // The rename turned the temporary file into the target, so its own name is gone.
  EXPECT_FALSE(fileExists(path + ".tmp"));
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
  // The limit is inclusive: 100 bytes exceed 99 and are refused, while the same file passes below
  // with a limit of exactly 100.
  auto big = readFile(dir.file("big"), 99);
  ASSERT_FALSE(big);
  EXPECT_FALSE(isNotExist(big.error()));
  EXPECT_TRUE(big.error().is(fileTooLargeError()));
  EXPECT_EQ(readFile(dir.file("big"), 100)->size(), 100u);
}

TEST(Files, MakeDirsCreatesParents) {
  TempDir dir;
  std::string deep = dir.file("a/b/c");
  ASSERT_FALSE(makeDirs(deep));
  EXPECT_TRUE(fileExists(deep));
  EXPECT_FALSE(makeDirs(deep)) << "existing folder is fine";
  ASSERT_FALSE(writeFile(dir.file("f"), "x"));
  // A plain file stands where a parent folder is needed. makeDirs recurses to the parent, finds it
  // is no folder and returns that error.
  EXPECT_TRUE(makeDirs(dir.file("f/sub")));
  ASSERT_FALSE(removeFile(dir.file("f")));
  EXPECT_FALSE(fileExists(dir.file("f")));
  EXPECT_FALSE(removeFile(dir.file("f"))) << "a missing file is no error";
}

TEST(Files, PathHelpers) {
  EXPECT_EQ(joinPath("/var/lib/vorel", "paused"), "/var/lib/vorel/paused");
  // A trailing slash on the folder is kept, not doubled.
  EXPECT_EQ(joinPath("/var/lib/vorel/", "paused"), "/var/lib/vorel/paused");
  EXPECT_EQ(dirName("/var/lib/vorel/voreld.json"), "/var/lib/vorel");
  EXPECT_EQ(dirName("voreld.json"), ".");
  EXPECT_EQ(dirName("/voreld.json"), "/");
}

}  // namespace
}  // namespace vorel
