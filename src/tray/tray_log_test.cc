/*
 * Checks where the tray's log file goes and when it starts over, using real files in a scratch
 * folder. Each test gets a randomly named folder under the system's temporary one, and trayLogPath
 * creates the folders below it. The log sink must be dropped before a file is read back or
 * deleted, because the sink holds it open.
 */
#include "tray/tray_log.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "base/log.h"

namespace vorel {
namespace {

namespace fs = std::filesystem;

class TrayLogTest : public testing::Test {
 protected:
  void SetUp() override {
    base_ = fs::temp_directory_path() / ("vorel-tray-log-" + std::to_string(std::random_device()()));
  }
  void TearDown() override {
    setLogSink(nullptr);  // closes the file, which Windows would not delete while open
    fs::remove_all(base_);
  }
  std::string read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  fs::path base_;
};

TEST_F(TrayLogTest, ThePathFallsBackToTheTemporaryFolder) {
  EXPECT_EQ(fs::path(trayLogPath((base_ / "local").string(), "unused").value()),
            base_ / "local" / "Vorel" / "vorel-tray.log");
  EXPECT_EQ(fs::path(trayLogPath("", (base_ / "tmp").string()).value()), base_ / "tmp" / "Vorel" / "vorel-tray.log");
  EXPECT_TRUE(fs::is_directory(base_ / "tmp" / "Vorel"));
  EXPECT_EQ(trayLogHint(std::string("/x/vorel-tray.log")),
            "If you contact support, mention this file: /x/vorel-tray.log");
  EXPECT_EQ(trayLogHint(makeError("no folder")), "");
}

TEST_F(TrayLogTest, AFilePastOneMebibyteStartsAfresh) {
  const std::string path = trayLogPath(base_.string(), "").value();
  // The limit itself still counts as small enough: 1048576 bytes are kept, 1048577 are not.
  for (uintmax_t size : {kTrayLogLimit, kTrayLogLimit + 1}) {
    SCOPED_TRACE(size);
    setLogSink(nullptr);
    {
      std::ofstream out(path, std::ios::binary | std::ios::trunc);
      out << std::string(size, 'x');
    }
    ASSERT_FALSE(openTrayLog(path, 4242));
    setLogSink(nullptr);
    const std::string text = read(path);
    const std::string started = "[tray] --- started (pid 4242) ---\n";
    // With a shorter text the subtraction below would wrap around, so the test stops here.
    ASSERT_GE(text.size(), started.size());
    // Only the tail is compared, since at the limit the old bytes still come first.
    EXPECT_EQ(text.substr(text.size() - started.size()), started);
    // The old lines are kept at the limit, dropped past it.
    EXPECT_EQ(text.starts_with("xxxx"), size == kTrayLogLimit);
  }
}

}  // namespace
}  // namespace vorel
