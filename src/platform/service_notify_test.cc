/*
 * Checks the two pure helpers behind the systemd messages: the ping interval worked out from the
 * watchdog texts, and the status line. The process id is passed in as 4242, so the table needs no
 * environment.
 */
#include "platform/service_notify.h"

#include <gtest/gtest.h>

namespace vorel {
namespace {

TEST(WatchdogPingEvery, HalfTheLimitForThisProcessOnly) {
  using std::chrono::microseconds;
  struct Case {
    const char* name;
    const char* usec;
    const char* pid;
    std::optional<microseconds> every;
  } kCases[] = {
      {"30 s, no pid named", "30000000", nullptr, microseconds(15000000)},
      {"30 s, this pid", "30000000", "4242", microseconds(15000000)},
      {"another process's watchdog", "30000000", "4243", std::nullopt},
      {"unset", nullptr, nullptr, std::nullopt},
      {"empty", "", "4242", std::nullopt},
      {"zero", "0", nullptr, std::nullopt},
      {"negative", "-5", nullptr, std::nullopt},
      {"not a number", "30s", nullptr, std::nullopt},
      {"pid not a number", "30000000", "x", std::nullopt},
      {"one microsecond", "1", nullptr, microseconds(1)},
  };
  // In the last case half of 1 rounds down to 0, which is raised to 1 so that the interval stays
  // positive.
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(watchdogPingEvery(c.usec, c.pid, 4242), c.every);
  }
}

TEST(NotifyStatus, OneLine) {
  EXPECT_EQ(notifyStatus("Protected"), "STATUS=Protected");
  // Each break character becomes a space of its own, so "\r\n" leaves two.
  EXPECT_EQ(notifyStatus("Not paired\nsecond\r\nthird"), "STATUS=Not paired second  third");
}

}  // namespace
}  // namespace vorel
