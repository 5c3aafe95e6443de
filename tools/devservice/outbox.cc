#include "devservice/outbox.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

namespace vorel::devservice {

std::string outboxLine(const Email& email) {
  nlohmann::ordered_json j = {
      {"at", email.at},
      {"kind", email.kind},
      {"account", email.account},
      {"device", email.device},
      {"device_name", email.deviceName},
  };
  if (email.kind == "timed_pause") {
    j["pause_minutes"] = email.pauseMinutes;
    j["pause_until"] = email.pauseUntil;
  }
  if (email.kind == "stop") j["reason"] = email.reason;
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Result<std::unique_ptr<Outbox>> Outbox::open(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return errnoError("open", path, errno);
  return std::unique_ptr<Outbox>(new Outbox(fd, path));
}

Outbox::~Outbox() { ::close(fd_); }

Error Outbox::append(const Email& email) {
  std::string line = outboxLine(email) + "\n";
  // One write for the whole line: with O_APPEND it lands at the end in one piece. A short write
  // (a full disk) is reported rather than patched up, since the rest would land as a broken line.
  ssize_t n = ::write(fd_, line.data(), line.size());
  if (n < 0) return errnoError("write", path_, errno);
  if (static_cast<size_t>(n) != line.size()) return errorf("write {}: short write", path_);
  return Error();
}

}  // namespace vorel::devservice
