/*
 * Turns messages into timestamped lines and hands them to the current sink. The sink and the clock
 * sit in one process-wide state behind a mutex, which logLine holds from reading the clock until
 * the sink returns. A sink or test clock must therefore not log or call the setters itself: the
 * mutex is not recursive.
 */
#include "base/log.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>

#include "base/os.h"

namespace vorel {
namespace {

// Writes all of `data` to `fd`, retrying short writes and interrupts; false on failure.
bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // A write may take only part of the data: if 4 of 10 bytes go out, the next pass sends the
    // other 6.
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

class StderrSink : public LogSink {
 public:
  void write(std::string_view line) override { writeStandard(STDERR_FILENO, line); }
};

// Owns the descriptor, which stays open until the last shared_ptr to the sink is gone, even after
// another sink is set.
class FileThenStderrSink : public LogSink {
 public:
  explicit FileThenStderrSink(int fd) : fd_(fd) {}
  ~FileThenStderrSink() override { ::close(fd_); }
  void write(std::string_view line) override {
    writeAll(fd_, line);
    writeStandard(STDERR_FILENO, line);
  }

 private:
  int fd_;
};

struct LogState {
  std::mutex mu;
  std::shared_ptr<LogSink> sink = std::make_shared<StderrSink>();
  // Empty means the system clock.
  std::function<std::chrono::system_clock::time_point()> now;
};

LogState& state() {
  static LogState* s = new LogState();  // never destroyed: logging may run during exit
  return *s;
}

}  // namespace

std::shared_ptr<LogSink> stderrLogSink() { return std::make_shared<StderrSink>(); }

std::shared_ptr<LogSink> fileThenStderrLogSink(const std::string& path, std::string* error) {
  int fd = openLogFile(path);
  if (fd < 0) {
    if (error) *error = "open " + path + ": " + std::strerror(errno);
    return nullptr;
  }
  return std::make_shared<FileThenStderrSink>(fd);
}

void MemoryLogSink::write(std::string_view line) {
  // The log mutex already serializes logLine's writes; this one protects against text() and
  // clear(), which run outside it.
  std::lock_guard lock(mu_);
  text_.append(line);
}

std::string MemoryLogSink::text() const {
  std::lock_guard lock(mu_);
  return text_;
}

void MemoryLogSink::clear() {
  std::lock_guard lock(mu_);
  text_.clear();
}

void setLogSink(std::shared_ptr<LogSink> sink) {
  std::lock_guard lock(state().mu);
  // Null falls back to standard error, so logLine can use the sink unchecked. A replaced sink may
  // be destroyed here, under the lock.
  state().sink = sink ? std::move(sink) : std::make_shared<StderrSink>();
}

std::shared_ptr<LogSink> logSink() {
  std::lock_guard lock(state().mu);
  return state().sink;
}

void setLogTimeForTesting(std::function<std::chrono::system_clock::time_point()> now) {
  std::lock_guard lock(state().mu);
  state().now = std::move(now);
}

std::string formatLogTime(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  const std::tm tm = localCalendar(secs);
  // tm_year counts from 1900 and tm_mon from 0, so 126 and 11 print as 2026/12.
  return fmt::format("{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

void logLine(std::string_view message) {
  LogState& s = state();
  std::lock_guard lock(s.mu);
  auto now = s.now ? s.now() : std::chrono::system_clock::now();
  std::string line = formatLogTime(now);
  // The 2 is for the space and the newline.
  line.reserve(line.size() + message.size() + 2);
  line += ' ';
  line.append(message);
  line += '\n';
  s.sink->write(line);
}

}  // namespace vorel
