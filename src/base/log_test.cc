#include "base/log.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

namespace vorel {
namespace {

// Records what each line came with.
class EntrySink : public LogSink {
 public:
  void write(std::string_view line) override { lines.emplace_back(line); }
  void writeEntry(std::string_view line, LogPriority priority, std::string_view message) override {
    write(line);
    priorities.push_back(priority);
    messages.emplace_back(message);
  }
  std::vector<std::string> lines, messages;
  std::vector<LogPriority> priorities;
};

TEST(LogPriorityTest, EachLineCarriesItsPriorityAndMessage) {
  auto sink = std::make_shared<EntrySink>();
  setLogSink(sink);
  logLine("[agent] plain");
  logf(LogPriority::kWarning, "[status] can't listen on {}", "127.0.0.1:8453");
  logLine(LogPriority::kError, "[agent] daemon exiting");
  setLogSink(nullptr);
  ASSERT_EQ(sink->priorities.size(), 3u);
  EXPECT_EQ(sink->priorities[0], LogPriority::kInfo);
  EXPECT_EQ(sink->priorities[1], LogPriority::kWarning);
  EXPECT_EQ(sink->priorities[2], LogPriority::kError);
  EXPECT_EQ(sink->messages[1], "[status] can't listen on 127.0.0.1:8453");
  EXPECT_TRUE(sink->lines[1].ends_with(" [status] can't listen on 127.0.0.1:8453\n")) << sink->lines[1];
}

TEST(LogPriorityTest, JournalLineIsSyslogPrefixAndMessage) {
  EXPECT_EQ(journalLine(LogPriority::kError, "[agent] x"), "<3>[agent] x\n");
  EXPECT_EQ(journalLine(LogPriority::kWarning, "[agent] y"), "<4>[agent] y\n");
  EXPECT_EQ(journalLine(LogPriority::kInfo, "[agent] z"), "<6>[agent] z\n");
  // Every line of a message keeps its priority; a line of the message cannot set one of its own.
  EXPECT_EQ(journalLine(LogPriority::kError, "[platform] busctl failed:\n<0>Link 3 not known"),
            "<3>[platform] busctl failed:\n<3><0>Link 3 not known\n");
}

TEST(LogPriorityTest, JournalStreamIsTheDescriptorItNames) {
  const std::string path = ::testing::TempDir() + "/journal-stream";
  int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  struct stat st {};
  ASSERT_EQ(::fstat(fd, &st), 0);
  const std::string named = fmt::format("{}:{}", st.st_dev, st.st_ino);
  EXPECT_TRUE(isJournalStream(fd, named.c_str()));
  const std::string other = fmt::format("{}:{}", st.st_dev, st.st_ino + 1);
  for (const char* env : {other.c_str(), "", "12", "1:2:3", "a:b", static_cast<const char*>(nullptr)}) {
    SCOPED_TRACE(env ? env : "(unset)");
    EXPECT_FALSE(isJournalStream(fd, env));
  }
  ::close(fd);
  ::unlink(path.c_str());
}

}  // namespace
}  // namespace vorel
