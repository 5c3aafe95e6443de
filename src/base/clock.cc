/*
 * Turns time points into UTC and local text, and supplies the real and the manually advanced clock
 * behind the Clock interface. The UTC text is computed from the time point alone, while the local
 * forms go through localCalendar and so depend on the computer's time zone. FakeClock guards both
 * of its readings with one mutex.
 */
#include "base/clock.h"

#include <fmt/format.h>

#include <ctime>

#include "base/os.h"

namespace vorel {

int64_t Clock::unixSeconds() const {
  return std::chrono::duration_cast<std::chrono::seconds>(wall().time_since_epoch()).count();
}

std::string formatRfc3339Utc(WallTime t) {
  // Calendar arithmetic on the time point itself: UTC needs no time-zone data and no C library
  // call (gmtime_r is POSIX only).
  auto secs = std::chrono::floor<std::chrono::seconds>(t);
  // Floor, unlike a truncating cast, rounds towards the past, so times before 1970 work: -1 s
  // falls on day -1, leaving 86399 s, which is 23:59:59.
  auto days = std::chrono::floor<std::chrono::days>(secs);
  std::chrono::year_month_day date(days);
  std::chrono::hh_mm_ss time(secs - days);
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}Z", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                     time.hours().count(), time.minutes().count(), time.seconds().count());
}

LocalHourMinute localHourMinute(WallTime t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  const std::tm tm = localCalendar(secs);
  return LocalHourMinute{tm.tm_hour, tm.tm_min};
}

std::string formatClockTime(WallTime t) {
  const LocalHourMinute at = localHourMinute(t);
  // Hours 0 and 12 both give 0 here and are printed as 12; 21 gives 9.
  const int hour = at.hour % 12;
  return fmt::format("{}:{:02d}{}", hour == 0 ? 12 : hour, at.minute, at.hour < 12 ? "AM" : "PM");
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

// Moves both readings under one lock. A caller that reads wall() and then steady() locks twice, so
// an advance can still land between the two.
void FakeClock::advance(std::chrono::nanoseconds d) {
  std::lock_guard lock(mu_);
  wall_ += std::chrono::duration_cast<WallTime::duration>(d);
  steady_ += std::chrono::duration_cast<SteadyTime::duration>(d);
}

}  // namespace vorel
