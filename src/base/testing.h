// Helpers for tests of any library: a temporary folder removed at the end of the test, and a
// capture of the log with its timestamps pinned.
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <random>
#include <string>

#include "base/clock.h"
#include "base/log.h"
#include "base/os.h"

namespace vorel {

class TempDir {
 public:
  // A fresh folder of a random name, for the owner alone where the system has modes (what
  // mkdtemp gives, without it: Windows has none).
  TempDir() {
    namespace fs = std::filesystem;
    std::random_device random;
    for (int attempt = 0; attempt < 100 && path_.empty(); ++attempt) {
      fs::path candidate = fs::temp_directory_path() / fmt::format("vorel-test-{:08x}{:08x}", random(), random());
      std::error_code ec;
      if (fs::create_directory(candidate, ec)) {
        fs::permissions(candidate, fs::perms::owner_all, fs::perm_options::replace, ec);
        path_ = candidate.generic_string();
      }
    }
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// How LogCapture's default time begins each log line.
inline constexpr char kLogStamp[] = "2023/11/14 22:13:20 ";

// Sends the log to memory for the life of the object, every line stamped with the given Unix
// time in UTC ("2023/11/14 22:13:20" for the default), and restores the defaults afterwards.
class LogCapture {
 public:
  explicit LogCapture(int64_t unixSeconds = 1700000000) : sink_(std::make_shared<MemoryLogSink>()) {
    useUtcAsLocalTime();
    setLogSink(sink_);
    setLogTimeForTesting([unixSeconds] { return WallTime(std::chrono::seconds(unixSeconds)); });
  }
  ~LogCapture() {
    setLogSink(nullptr);
    setLogTimeForTesting(nullptr);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::string text() const { return sink_->text(); }
  void clear() { sink_->clear(); }

 private:
  std::shared_ptr<MemoryLogSink> sink_;
};

}  // namespace vorel
