#include "base/clock.h"

#include <gtest/gtest.h>

#include <ctime>

namespace vorel {
namespace {

using namespace std::chrono_literals;

TEST(Clock, Rfc3339IsUtcInWholeSeconds) {
  EXPECT_EQ(formatRfc3339Utc(WallTime()), "1970-01-01T00:00:00Z");
  EXPECT_EQ(formatRfc3339Utc(WallTime(1700000000s)), "2023-11-14T22:13:20Z");
  // The last instant of a leap day: the fraction is dropped, never rounded into the next day.
  EXPECT_EQ(formatRfc3339Utc(WallTime(1709251199s + 999ms)), "2024-02-29T23:59:59Z");
  EXPECT_EQ(formatRfc3339Utc(WallTime(-1s)), "1969-12-31T23:59:59Z");
}

TEST(Clock, ClockTimeIsLocalOnTheTwelveHourClock) {
  struct Case {
    int hour, minute;
    const char* want;
  } cases[] = {
      {0, 5, "12:05AM"},   // the midnight hour reads 12, not 0
      {12, 30, "12:30PM"}, // the noon hour is PM
      {21, 5, "9:05PM"},   // no leading zero on the hour
      {11, 0, "11:00AM"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    // That local time on a day without a daylight-saving change, in whatever zone the test runs.
    std::tm tm{};
    tm.tm_year = 2023 - 1900;
    tm.tm_mon = 10;
    tm.tm_mday = 15;
    tm.tm_hour = c.hour;
    tm.tm_min = c.minute;
    tm.tm_isdst = -1;
    EXPECT_EQ(formatClockTime(std::chrono::system_clock::from_time_t(std::mktime(&tm))), c.want);
  }
}

}  // namespace
}  // namespace vorel
