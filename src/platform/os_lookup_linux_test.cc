/*
 * Exercises the real system lookup on localhost, and callWithDeadline with one function slower
 * than its deadline and one well within it.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "platform/os_lookup.h"

namespace vorel {
namespace {

using namespace std::chrono_literals;

TEST(OsLookup, LocalhostThroughTheSystemsResolution) {
  auto addrs = osLookup("localhost", 4s);
  ASSERT_TRUE(addrs) << addrs.error().text();
  EXPECT_THAT(*addrs, ::testing::Contains("127.0.0.1"));
}

TEST(CallWithDeadline, ALateResultIsDroppedAndTheCallerDoesNotWaitForIt) {
  auto start = std::chrono::steady_clock::now();
  std::optional<int> late = callWithDeadline<int>([] {
    std::this_thread::sleep_for(300ms);
    return 1;
  }, 20ms);
  EXPECT_FALSE(late);
  // The bound lies below the 300ms sleep, so waiting for the thread to finish would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 280ms);
  EXPECT_EQ(callWithDeadline<int>([] { return 7; }, 5s), 7);
}

}  // namespace
}  // namespace vorel
