#include "base/clock.h"

#include <fmt/format.h>

#include <ctime>

namespace vorel {

int64_t Clock::unixSeconds() const {
  return std::chrono::duration_cast<std::chrono::seconds>(wall().time_since_epoch()).count();
}

std::string formatRfc3339Utc(WallTime t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
  std::tm tm{};
  gmtime_r(&secs, &tm);
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec);
}

namespace {
class SystemClock : public Clock {
 public:
  WallTime wall() const override { return std::chrono::system_clock::now(); }
  SteadyTime steady() const override { return std::chrono::steady_clock::now(); }
};
}  // namespace

const Clock& systemClock() {
  static const SystemClock clock;
  return clock;
}

FakeClock::FakeClock(int64_t unixSeconds)
    : wall_(std::chrono::seconds(unixSeconds)), steady_(std::chrono::hours(1000)) {}

WallTime FakeClock::wall() const {
  std::lock_guard lock(mu_);
  return wall_;
}

SteadyTime FakeClock::steady() const {
  std::lock_guard lock(mu_);
  return steady_;
}

void FakeClock::advance(std::chrono::nanoseconds d) {
  std::lock_guard lock(mu_);
  wall_ += std::chrono::duration_cast<WallTime::duration>(d);
  steady_ += std::chrono::duration_cast<SteadyTime::duration>(d);
}

}  // namespace vorel
