#include "base/log.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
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

// Asked once: a service's standard error does not change while it runs.
bool stderrIsJournal() {
  static const bool journal = isJournalStream(STDERR_FILENO, std::getenv("JOURNAL_STREAM"));
  return journal;
}

// Standard error: the line as it is, or in the journal's form when it is the journal.
void writeStderr(std::string_view line, LogPriority priority, std::string_view message) {
  if (stderrIsJournal()) {
    writeStandard(STDERR_FILENO, journalLine(priority, message));
  } else {
    writeStandard(STDERR_FILENO, line);
  }
}

class StderrSink : public LogSink {
 public:
  void write(std::string_view line) override { writeStandard(STDERR_FILENO, line); }
  void writeEntry(std::string_view line, LogPriority priority, std::string_view message) override {
    writeStderr(line, priority, message);
  }
};

class FileThenStderrSink : public LogSink {
 public:
  explicit FileThenStderrSink(int fd) : fd_(fd) {}
  ~FileThenStderrSink() override { ::close(fd_); }
  void write(std::string_view line) override {
    writeAll(fd_, line);
    writeStandard(STDERR_FILENO, line);
  }
  void writeEntry(std::string_view line, LogPriority priority, std::string_view message) override {
    writeAll(fd_, line);  // the file keeps the plain line, time and all
    writeStderr(line, priority, message);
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

bool isJournalStream(int fd, const char* journalStream) {
  if (!journalStream || !*journalStream) return false;
  unsigned long long device = 0, inode = 0;
  char extra = 0;
  if (std::sscanf(journalStream, "%llu:%llu%c", &device, &inode, &extra) != 2) return false;
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  return static_cast<unsigned long long>(st.st_dev) == device && static_cast<unsigned long long>(st.st_ino) == inode;
}

std::string journalLine(LogPriority priority, std::string_view message) {
  // The journal makes an entry of each line, each with its own priority: a message that carries a
  // command's output over several lines keeps its priority on all of them, and none of its lines
  // can pass for a prefix of its own.
  const std::string prefix = fmt::format("<{}>", static_cast<int>(priority));
  std::string out;
  for (size_t start = 0;;) {
    size_t end = message.find('\n', start);
    out += prefix;
    out.append(message.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    out += '\n';
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return out;
}

std::string stderrPriorityPrefix(LogPriority priority) {
  return stderrIsJournal() ? fmt::format("<{}>", static_cast<int>(priority)) : std::string();
}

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

void logLine(std::string_view message) { logLine(LogPriority::kInfo, message); }

void logLine(LogPriority priority, std::string_view message) {
  LogState& s = state();
  std::lock_guard lock(s.mu);
  auto now = s.now ? s.now() : std::chrono::system_clock::now();
  std::string line = formatLogTime(now);
  line.reserve(line.size() + message.size() + 2);
  line += ' ';
  line.append(message);
  line += '\n';
  s.sink->writeEntry(line, priority, message);
}

}  // namespace vorel
