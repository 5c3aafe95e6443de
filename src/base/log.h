// The log: one line per message, "YYYY/MM/DD HH:MM:SS message\n" in local time. Messages start with
// their component tag ("[agent] ", "[proxy] ", ...). The text carries no level; a line may have a
// priority (errors and warnings), which only the journal sees: when standard error is systemd's
// journal (JOURNAL_STREAM names it), a line there is "<N>message" — syslog's priority prefix, and
// no time, since the journal keeps its own.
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

// How much a line matters, as syslog numbers it.
enum class LogPriority { kError = 3, kWarning = 4, kNotice = 5, kInfo = 6 };

class LogSink {
 public:
  virtual ~LogSink() = default;
  // Writes one complete line (with its newline). Called under the log mutex.
  virtual void write(std::string_view line) = 0;
  // The same line with its priority and its message alone; sinks that have no use for them write
  // the line.
  virtual void writeEntry(std::string_view line, LogPriority, std::string_view) { write(line); }
};

// The default: standard error.
std::shared_ptr<LogSink> stderrLogSink();

// Whether the descriptor is the stream JOURNAL_STREAM ("<device>:<inode>") names; `journalStream`
// may be null (unset).
bool isJournalStream(int fd, const char* journalStream);
// What standard error gets for one message when it is the journal: "<N>message\n".
std::string journalLine(LogPriority priority, std::string_view message);
// "<3>" (by `priority`) when standard error is the journal, else "": for lines written to it
// outside the log, such as the program's last error.
std::string stderrPriorityPrefix(LogPriority priority);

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
void logLine(LogPriority priority, std::string_view message);

template <typename... Args>
void logf(fmt::format_string<Args...> format, Args&&... args) {
  logLine(fmt::format(format, std::forward<Args>(args)...));
}

template <typename... Args>
void logf(LogPriority priority, fmt::format_string<Args...> format, Args&&... args) {
  logLine(priority, fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace vorel
