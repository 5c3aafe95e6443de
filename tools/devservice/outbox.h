// The outbox: the e-mails the real service would send to the account's accountability partner,
// written as JSON lines so that tests and the demo can read who was told what and when.
//
// The file is opened for appending and each e-mail is one write() of one line, so a reader that
// follows the file never sees half a line and nothing waits in a buffer. Used from the server's
// one thread; not copyable.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/result.h"

namespace vorel::devservice {

struct Email {
  std::string kind;  // "pause", "timed_pause", "stop" or "uninstall"
  int64_t at = 0;    // Unix seconds
  std::string account;
  std::string device;  // UUID
  std::string deviceName;
  int64_t pauseMinutes = 0;  // timed_pause only
  int64_t pauseUntil = 0;    // timed_pause only
  std::string reason;        // stop only: the reason the device gave
};

// One e-mail as its JSON line, without the newline. Keys in a fixed order:
// {"at","kind","account","device","device_name"[,"pause_minutes","pause_until"][,"reason"]}.
std::string outboxLine(const Email& email);

class Outbox {
 public:
  // Opens (creating it, mode 0644) the file for appending.
  static Result<std::unique_ptr<Outbox>> open(const std::string& path);
  ~Outbox();
  Outbox(const Outbox&) = delete;
  Outbox& operator=(const Outbox&) = delete;

  Error append(const Email& email);

 private:
  Outbox(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_;
  std::string path_;
};

}  // namespace vorel::devservice
