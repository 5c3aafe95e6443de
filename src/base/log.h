// The log: one line per message, "YYYY/MM/DD HH:MM:SS message\n" in local time. Messages start with
// their component tag ("[agent] ", "[proxy] ", ...). There are no levels.
//
// The sink is process-wide and swapped atomically; every line goes out in a single write under one
// mutex, so lines from concurrent tasks never interleave. Logging never fails the caller.
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace vorel {

class LogSink {
 public:
  virtual ~LogSink() = default;
  // Writes one complete line (with its newline). Called under the log mutex.
  virtual void write(std::string_view line) = 0;
};

// The default: standard error.
std::shared_ptr<LogSink> stderrLogSink();

// Appends to `path` (created owner-only when missing), then copies the line to standard error;
// a failure of either is ignored so that the other still gets the line. Returns nullptr and sets
// `error` text when the file cannot be opened.
std::shared_ptr<LogSink> fileThenStderrLogSink(const std::string& path, std::string* error);

// Collects lines in memory; for tests.
class MemoryLogSink : public LogSink {
 public:
  void write(std::string_view line) override;
  std::string text() const;
  void clear();

 private:
  mutable std::mutex mu_;
  std::string text_;
};

void setLogSink(std::shared_ptr<LogSink> sink);
std::shared_ptr<LogSink> logSink();

// The time source of the log's timestamps; tests pin it. Pass nullptr to restore the system clock.
void setLogTimeForTesting(std::function<std::chrono::system_clock::time_point()> now);

// "2026/12/14 05:48:37": local time of `t`.
std::string formatLogTime(std::chrono::system_clock::time_point t);

void logLine(std::string_view message);

template <typename... Args>
void logf(fmt::format_string<Args...> format, Args&&... args) {
  logLine(fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace vorel
