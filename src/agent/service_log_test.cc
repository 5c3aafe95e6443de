#include "agent/service_log.h"

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/testing.h"

namespace vorel {
namespace {

TEST(ServiceLog, EmptiedOnlyPastFourMiB) {
  struct Case {
    long long size;
    bool emptied;
  } cases[] = {{4194304, false}, {4194305, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    TempDir dir;
    std::string folder = dir.file("Vorel");
    ASSERT_FALSE(makeDirs(folder));
    ASSERT_FALSE(writeFile(joinPath(folder, "voreld.log"), std::string(static_cast<size_t>(c.size), 'x')));
    auto sink = openServiceLog(folder);
    ASSERT_TRUE(sink);
    sink->write("line\n");
    auto content = readFile(joinPath(folder, "voreld.log"), 8 << 20);
    ASSERT_TRUE(content);
    EXPECT_EQ(content->size(), c.emptied ? 5u : static_cast<size_t>(c.size) + 5);
  }
}

TEST(ServiceLog, CreatesTheFolderAndFailsSoftly) {
  TempDir dir;
  EXPECT_TRUE(openServiceLog(dir.file("new/Vorel")));
  EXPECT_TRUE(fileExists(dir.file("new/Vorel/voreld.log")));
  ASSERT_FALSE(writeFile(dir.file("file"), "x"));
  EXPECT_FALSE(openServiceLog(dir.file("file/Vorel"))) << "a folder that cannot be made gives no log, not a crash";
}

}  // namespace
}  // namespace vorel
