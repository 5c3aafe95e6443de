#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "local/wording.h"

// The clock text in named time zones, which only the C library of a POSIX
// system reads from TZ.
namespace vorel {
namespace {

// A fixed zone for the clock texts; restores whatever the process had.
class ZoneGuard {
 public:
  explicit ZoneGuard(const char *zone) {
    if (const char *was = std::getenv("TZ")) saved_ = was;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  ~ZoneGuard() {
    if (saved_.empty()) {
      ::unsetenv("TZ");
    } else {
      ::setenv("TZ", saved_.c_str(), 1);
    }
    ::tzset();
  }

 private:
  std::string saved_;
};

// 2023-11-14 00:00:00 UTC.
constexpr int64_t kMidnight = 1699920000;

TEST(Wording, PauseClockReadsTheLocalZone) {
  struct Case {
    const char *zone;
    int64_t at;
    const char *text;
  } cases[] = {
      {"UTC", kMidnight + 13 * 3600 + 5 * 60, "1:05 PM"},  // 13:05
      {"UTC", kMidnight + 30 * 60, "12:30 AM"},            // 00:30
      {"UTC", kMidnight + 12 * 3600, "12:00 PM"},          // 12:00
      {"UTC", kMidnight + 9 * 3600 + 59, "9:00 AM"},       // seconds dropped
      {"UTC", 1700000000, "10:13 PM"},
      {"Asia/Kolkata", 1700000000, "3:43 AM"},      // +5:30, the next day
      {"America/New_York", 1700000000, "5:13 PM"},  // -5:00 in November
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.zone) + " " + c.text);
    ZoneGuard zone(c.zone);
    EXPECT_EQ(PauseClock(c.at), c.text);
  }
}

}  // namespace
}  // namespace vorel
