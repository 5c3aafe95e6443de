/*
 * Runs Store against a FakeClock, so expiry, the attempt window and the hourly buckets move only
 * when a test calls advance. Each test builds its own clock and store, and the expected times
 * follow from adding up the advances so far.
 */
#include "devservice/store.h"

#include <gtest/gtest.h>

#include <set>

#include "devservice/test_support.h"

namespace vorel::devservice {
namespace {

using namespace std::chrono_literals;

TEST(DevStore, CodesAreEightUnambiguousSymbolsShownWithADash) {
  FakeClock clock;
  Store store(clock);
  // A set drops duplicates, so its final size equals the number of mints only if no code came up
  // twice.
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    auto code = store.mintCode("alice", std::nullopt);
    ASSERT_TRUE(code);
    EXPECT_TRUE(isCodeForm(code->code)) << code->code;
    EXPECT_EQ(code->expiresAt, clock.unixSeconds() + 600);
    seen.insert(code->code);
  }
  EXPECT_EQ(seen.size(), 50u) << "codes repeat";
}

// Minted codes carry a dash, but users may type them otherwise; case, outer white space and dashes
// at any position must all reduce to one form.
TEST(DevStore, NormalizeCode) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"ABCD-2345", "ABCD2345"},
      {"abcd2345", "ABCD2345"},
      {" abcd-2345\n", "ABCD2345"},
      {"ab-cd-23-45", "ABCD2345"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Store::normalizeCode(c.in), c.out);
  }
}

TEST(DevStore, RateLimitWindowSlides) {
  FakeClock clock;
  Store store(clock, StoreSettings{.redeemAttempts = 2});
  auto code = store.mintCode("alice", std::nullopt).value();
  // The letter O is outside the code alphabet, so this text can never match a minted code by
  // chance.
  EXPECT_EQ(store.redeem("WRONG-CODE", "u1", "k", "n", "10.0.0.1").status, RedeemStatus::kInvalidCode);
  clock.advance(100s);
  EXPECT_EQ(store.redeem("WRONG-CODE", "u1", "k", "n", "10.0.0.1").status, RedeemStatus::kInvalidCode);
  clock.advance(50s);
  RedeemResult limited = store.redeem(code.code, "u1", "k", "n", "10.0.0.1");
  EXPECT_EQ(limited.status, RedeemStatus::kRateLimited) << "a right code does not get past the limit";
  EXPECT_EQ(limited.retryAfterSeconds, 600 - 150) << "until the first failure leaves the window";
  EXPECT_EQ(store.redeem("WRONG-CODE", "u1", "k", "n", "10.0.0.2").status, RedeemStatus::kInvalidCode)
      << "another address has its own count";
  // Now at 599 s: the code is still valid for one second, so the refusal comes from the limit and
  // not from expiry.
  clock.advance(449s);
  EXPECT_EQ(store.redeem(code.code, "u1", "k", "n", "10.0.0.1").status, RedeemStatus::kRateLimited);
  clock.advance(1s);  // the first failure is now 600 s old and out
  auto fresh = store.mintCode("alice", std::nullopt).value();  // the first code has just expired
  // Only the failure at 100 s is left in the window, one below the limit of 2. The two
  // rate-limited calls must not have counted as failures, or this would be refused too.
  EXPECT_EQ(store.redeem(fresh.code, "u1", "k", "n", "10.0.0.1").status, RedeemStatus::kOk);
}

TEST(DevStore, BlockedVolumeKeepsSevenDaysOfHours) {
  // 1700000000 is 800 s past an hour, so hour0 is 1699999200 and the clock starts at 1700001000.
  // Starting mid-hour shows that buckets align to the hour, not to the first event.
  FakeClock clock(1700000000 - 1700000000 % 3600 + 1800);  // half past an hour
  const int64_t hour0 = clock.unixSeconds() - 1800;
  Store store(clock);
  store.recordBlocked("alice");
  store.recordBlocked("alice");
  store.recordBlocked("bob");
  clock.advance(1h);
  store.recordBlocked("alice");
  std::vector<Bucket> got = store.blockedVolume("alice");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].start, hour0);
  EXPECT_EQ(got[0].count, 2);
  EXPECT_EQ(got[1].start, hour0 + 3600);
  EXPECT_EQ(got[1].count, 1);
  EXPECT_EQ(store.blockedVolume("nobody").size(), 0u);

  // 167 hours on, the first hour is the oldest of the 168 the window holds; one more and it is gone.
  clock.advance(166h);
  EXPECT_EQ(store.blockedVolume("alice").size(), 2u);
  clock.advance(1h);
  got = store.blockedVolume("alice");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].start, hour0 + 3600);
  EXPECT_EQ(store.counters().blockedByAccount.at("alice"), 3) << "the counter is not windowed";
}

TEST(DevStore, BreachesKeepTheFirstThousand) {
  FakeClock clock;
  Store store(clock);
  std::vector<std::string> many;
  for (size_t i = 0; i < kMaxBreaches - 1; ++i) many.push_back("b" + std::to_string(i));
  store.recordBreaches(many);
  // One place is left, so this batch is cut in the middle: its first entry fits and its second
  // does not.
  store.recordBreaches({"last kept", "dropped"});
  std::vector<std::string> got = store.breaches();
  ASSERT_EQ(got.size(), kMaxBreaches);
  EXPECT_EQ(got.front(), "b0");
  EXPECT_EQ(got.back(), "last kept");
  store.clearBreaches();
  store.recordBreaches({"after a clear"});
  EXPECT_EQ(store.breaches(), std::vector<std::string>{"after a clear"});
}

}  // namespace
}  // namespace vorel::devservice
