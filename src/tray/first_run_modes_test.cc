#include <gtest/gtest.h>

#include <filesystem>
#include <random>

#include "tray/first_run.h"

// The marker's modes, which only a POSIX file system keeps: the folder the user's alone, the file
// readable by its owner only.
namespace vorel {
namespace {

namespace fs = std::filesystem;

TEST(FirstRun, TheMarkerIsTheUsersAlone) {
  const fs::path base = fs::temp_directory_path() / ("vorel-first-run-" + std::to_string(std::random_device()()));
  const std::string path = firstRunMarker(base.string()).value();
  ASSERT_FALSE(writeFirstRunMarker(path));
  EXPECT_EQ(fs::status(base / "Vorel").permissions(), fs::perms::owner_all);
  EXPECT_EQ(fs::status(path).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  fs::remove_all(base);
}

}  // namespace
}  // namespace vorel
