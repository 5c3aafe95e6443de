// Time as a dependency. Code that ages or schedules things takes a Clock, so tests advance a
// FakeClock instead of sleeping. wall() is calendar time (Unix seconds, log and marker times);
// steady() never jumps and measures lifetimes and intervals.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

namespace vorel {

using WallTime = std::chrono::system_clock::time_point;
using SteadyTime = std::chrono::steady_clock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual WallTime wall() const = 0;
  virtual SteadyTime steady() const = 0;
  int64_t unixSeconds() const;
};

// "2026-12-13T02:22:00Z": the UTC time in RFC 3339 form with whole seconds.
std::string formatRfc3339Utc(WallTime t);

// The hour (0-23) and minute of `t` in this computer's time zone.
struct LocalHourMinute {
  int hour = 0;
  int minute = 0;
};
LocalHourMinute localHourMinute(WallTime t);

// The local clock time on the 12-hour clock, as users read it: "9:05PM", "12:30AM" (hour without a
// leading zero, no space before AM/PM).
std::string formatClockTime(WallTime t);

// The real clocks; a process-wide object that lives forever.
const Clock& systemClock();

// A clock that moves only when told to; both readings move together. Thread-safe.
class FakeClock : public Clock {
 public:
  // Starts at the given Unix time (whole seconds), with the steady reading at an arbitrary origin.
  explicit FakeClock(int64_t unixSeconds = 1700000000);
  WallTime wall() const override;
  SteadyTime steady() const override;
  void advance(std::chrono::nanoseconds d);

 private:
  mutable std::mutex mu_;
  WallTime wall_;
  SteadyTime steady_;
};

}  // namespace vorel
