/*
 * Tests the line format, concurrent logging and the file sink against the process-wide log state.
 * The fixture pins the time zone and clock so that whole lines can be compared, and captures
 * output in memory unless a test sets its own sink.
 */
#include "base/log.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/files.h"
#include "base/os.h"
#include "base/testing.h"

namespace vorel {
namespace {

class LogTest : public testing::Test {
 protected:
  void SetUp() override {
    useUtcAsLocalTime();
    sink_ = std::make_shared<MemoryLogSink>();
    setLogSink(sink_);
    // 2026-12-14 05:08:09 UTC
    setLogTimeForTesting([] { return WallTimeForTest(1797224889); });
  }
  void TearDown() override {
    // The log state outlives each test, so null puts the defaults back for whatever runs next.
    setLogSink(nullptr);
    setLogTimeForTesting(nullptr);
  }
  static std::chrono::system_clock::time_point WallTimeForTest(int64_t s) {
    return std::chrono::system_clock::time_point(std::chrono::seconds(s));
  }
  std::shared_ptr<MemoryLogSink> sink_;
};

TEST_F(LogTest, LineFormat) {
  logf("[proxy] ignoring search domain {}: more than {} supplied", "\"h\"", 8);
  EXPECT_EQ(sink_->text(), "2026/12/14 05:08:09 [proxy] ignoring search domain \"h\": more than 8 supplied\n");
}

TEST_F(LogTest, ConcurrentLinesNeverInterleave) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i) logf("[agent] thread {} line {} {}", t, i, std::string(50, 'x'));
    });
  }
  for (auto& th : threads) th.join();
  std::string text = sink_->text();
  size_t lines = 0;
  // Walks the text newline by newline; mixed output would break a line's prefix or its tail of 50
  // x's, and 4 threads times 200 lines must give 800.
  for (size_t pos = 0, nl; (nl = text.find('\n', pos)) != std::string::npos; pos = nl + 1, ++lines) {
    std::string line = text.substr(pos, nl - pos);
    ASSERT_EQ(line.rfind("2026/12/14 05:08:09 [agent] thread ", 0), 0u) << line;
    ASSERT_EQ(line.substr(line.size() - 50), std::string(50, 'x'));
  }
  EXPECT_EQ(lines, 800u);
}

TEST_F(LogTest, FileThenStderrAppendsToFile) {
  TempDir dir;
  std::string err;
  auto sink = fileThenStderrLogSink(dir.file("voreld.log"), &err);
  ASSERT_TRUE(sink) << err;
  setLogSink(sink);
  logLine("[agent] one");
  logLine("[agent] two");
  // The sink writes without buffering, so the file can be read while still open.
  EXPECT_EQ(*readFile(dir.file("voreld.log")),
            "2026/12/14 05:08:09 [agent] one\n2026/12/14 05:08:09 [agent] two\n");
  // Opening creates a missing file but not its missing directory, so this fails.
  EXPECT_FALSE(fileThenStderrLogSink(dir.file("missing/voreld.log"), &err));
  EXPECT_NE(err.find("missing/voreld.log"), std::string::npos);
}

}  // namespace
}  // namespace vorel
