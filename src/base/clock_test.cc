#include "base/clock.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace vorel
