#include "platform/service_notify.h"

#include <charconv>
#include <cstring>

namespace vorel {
namespace {

template <typename T>
std::optional<T> wholeNumber(const char* text) {
  if (!text || !*text) return std::nullopt;
  T value{};
  const char* end = text + std::strlen(text);
  auto [at, ec] = std::from_chars(text, end, value);
  if (ec != std::errc() || at != end) return std::nullopt;
  return value;
}

}  // namespace

std::optional<std::chrono::microseconds> watchdogPingEvery(const char* watchdogUsec, const char* watchdogPid,
                                                           long selfPid) {
  std::optional<long long> usec = wholeNumber<long long>(watchdogUsec);
  if (!usec || *usec <= 0) return std::nullopt;
  // systemd sets WATCHDOG_PID for the main process; a child that inherited the variables (a
  // command the agent runs) must not ping on its behalf.
  if (watchdogPid && *watchdogPid) {
    std::optional<long> pid = wholeNumber<long>(watchdogPid);
    if (!pid || *pid != selfPid) return std::nullopt;
  }
  // Half the limit, as sd_watchdog_enabled(3) advises: one late ping is not yet a restart.
  return std::chrono::microseconds(*usec / 2 > 0 ? *usec / 2 : 1);
}

std::string notifyStatus(std::string_view text) {
  std::string out = "STATUS=";
  for (char c : text) out += (c == '\n' || c == '\r') ? ' ' : c;
  return out;
}

}  // namespace vorel
