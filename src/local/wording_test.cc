#include "local/wording.h"

#include <gtest/gtest.h>

#include <limits>

namespace vorel {
namespace {

using namespace std::chrono_literals;

const std::string kTimedPauseGuidance =
    "Nothing is blocked on this computer while paused. Vorel turns back on by "
    "itself at the time above, or choose "
    "Turn back on now.";
const std::string kUnreportedGuidance =
    "Filtering is off on this computer. Choose Resume when you're ready — that "
    "isn't emailed.";
const std::string kPausedGuidance =
    "Filtering is off on this computer. If you have an accountability partner, "
    "Vorel is emailing them. Choose Resume "
    "when you're ready — that isn't emailed.";
const std::string kDriftGuidance =
    "Another program changed this computer's network settings, so lookups "
    "aren't reaching Vorel. A VPN or a second "
    "filtering app is the usual cause. Close it, then choose Reconnect Vorel. "
    "Nothing is being blocked or counted "
    "meanwhile.";
const std::string kFailOpenGuidance =
    "Vorel's servers can't be reached right now — often hotel or airport Wi-Fi "
    "before you've signed in. The internet "
    "keeps working, unfiltered. Once you're back online, Vorel takes over "
    "again by itself within a minute or two. You "
    "don't need to do anything.";
const std::string kHiccupGuidance =
    "A few lookups went out unfiltered in the last minute, usually a brief "
    "network hiccup. It clears on its own; if "
    "this line stays for more than a few minutes, tell us.";

constexpr int64_t kUntil = 1700000000 + 15 * 60;

Status paired() { return Status{.Paired = true, .Server = "dns.vorel.example"}; }

constexpr char kBrowserSentence[] =
    "Vorel couldn't turn off a web browser's own secure DNS on this computer, so that browser may look up names "
    "around Vorel.";

TEST(Wording, EveryStateHasItsHeadlineGuidanceAndOffers) {
  struct Case {
    const char *name;
    Status status;
    std::string headline, guidance;
    bool pause, timedPause, reconnect;
  };
  auto with = [](auto change) {
    Status s = paired();
    change(s);
    return s;
  };
  const Case cases[] = {
      {"not paired", Status{}, "Not paired", "", false, false, false},
      {"not paired, whatever else the record says",
       Status{.Protected = true, .Paused = true, .TimedPause = true, .DNSDrifted = true}, "Not paired", "", false,
       false, false},
      {"removed from the account", with([](Status &s) { s.Disowned = true; }),
       "Not protected — this computer was removed from the Vorel account", "", false, false, false},
      {"removed, though protected, paused and offered timed pauses", with([](Status &s) {
         s.Disowned = s.Protected = s.Paused = s.TimedPause = true;
         s.PauseUntil = kUntil;
       }),
       "Not protected — this computer was removed from the Vorel account", "", false, false, false},
      {"timed pause running", with([](Status &s) {
         s.Paused = s.TimedPause = true;
         s.PauseUntil = kUntil;
       }),
       "Paused until " + PauseClock(kUntil), kTimedPauseGuidance, true, false, false},
      {"untimed pause, partner not told yet", with([](Status &s) { s.Paused = s.PauseUnreported = true; }), "Paused",
       kUnreportedGuidance, true, false, false},
      {"untimed pause, partner told", with([](Status &s) { s.Paused = true; }), "Paused", kPausedGuidance, true, false,
       false},
      {"paused while drifted and failing open: the pause wins",
       with([](Status &s) { s.Paused = s.DNSDrifted = s.FailOpen = true; }), "Paused", kPausedGuidance, true, false,
       false},
      {"drifted", with([](Status &s) { s.DNSDrifted = true; }), "Not protected — network settings were changed",
       kDriftGuidance, false, false, true},
      {"resolver bypassed (the agent reports it as drifted too)",
       with([](Status &s) { s.DNSDrifted = s.ResolverBypassed = s.TimedPause = true; }),
       "Not protected — network settings were changed", kDriftGuidance, false, false, true},
      {"drifted and failing open: the drift is named", with([](Status &s) { s.DNSDrifted = s.FailOpen = true; }),
       "Not protected — network settings were changed", kDriftGuidance, false, false, true},
      {"failing open", with([](Status &s) { s.FailOpen = true; }), "Not protected — Vorel can't be reached right now",
       kFailOpenGuidance, false, false, true},
      {"protected, timed pauses offered", with([](Status &s) { s.Protected = s.TimedPause = true; }), "Protected", "",
       true, true, false},
      {"protected, timed pauses not offered", with([](Status &s) { s.Protected = true; }), "Protected", "", true, false,
       false},
      {"recent DoH failure only", paired(), "Not protected — some lookups didn't reach Vorel just now", kHiccupGuidance,
       false, false, true},
      {"an end time without a pause is not a pause", with([](Status &s) {
         s.Protected = true;
         s.PauseUntil = kUntil;
       }),
       "Protected", "", true, false, false},
      {"an end time without a pause, drifted", with([](Status &s) {
         s.DNSDrifted = true;
         s.PauseUntil = kUntil;
       }),
       "Not protected — network settings were changed", kDriftGuidance, false, false, true},
      {"protected, a browser's own DoH left on: the sentence alone", with([](Status &s) {
         s.Protected = true;
         s.BrowsersUnmanaged = true;
       }),
       "Protected", kBrowserSentence, true, false, false},
      {"drifted, a browser's own DoH left on: added after", with([](Status &s) {
         s.DNSDrifted = true;
         s.BrowsersUnmanaged = true;
       }),
       "Not protected — network settings were changed", kDriftGuidance + " " + kBrowserSentence, false,
       false, true},
      {"disowned: never", with([](Status &s) {
         s.Disowned = true;
         s.BrowsersUnmanaged = true;
       }),
       "Not protected — this computer was removed from the Vorel account", "", false, false, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Headline(c.status), c.headline);
    EXPECT_EQ(Guidance(c.status), c.guidance);
    EXPECT_EQ(OfferPause(c.status), c.pause);
    EXPECT_EQ(OfferTimedPause(c.status), c.timedPause);
    EXPECT_EQ(OfferReconnect(c.status), c.reconnect);
  }
}

TEST(Wording, BlockedThisWeekIsTheRecordsOwnPair) {
  Status s = paired();
  s.Blocked7d = 42;
  EXPECT_EQ(BlockedThisWeek(s), std::make_pair(int64_t{42}, false));
  s.Blocked7dKnown = true;
  EXPECT_EQ(BlockedThisWeek(s), std::make_pair(int64_t{42}, true));
}

TEST(Wording, HumanUptimeCutsDownToWholeUnits) {
  struct Case {
    std::chrono::seconds span;
    const char *text;
  } cases[] = {
      {0s, "less than a minute"},
      {59s, "less than a minute"},
      {60s, "1 minute"},
      {119s, "1 minute"},
      {120s, "2 minutes"},
      {3599s, "59 minutes"},
      {3600s, "1 hour"},
      {3660s, "1 hour, 1 minute"},
      {7320s, "2 hours, 2 minutes"},
      {86399s, "23 hours, 59 minutes"},
      {86400s, "1 day"},
      {90000s, "1 day, 1 hour"},
      {2 * 86400s + 59min, "2 days"},
      {3 * 86400s + 5h + 30min, "3 days, 5 hours"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.span.count());
    EXPECT_EQ(humanUptime(c.span), c.text);
  }
}

TEST(Wording, GroupThousands) {
  struct Case {
    int64_t n;
    const char *text;
  } cases[] = {
      {0, "0"},
      {999, "999"},
      {1000, "1,000"},
      {-999, "-999"},
      {-1234, "-1,234"},
      {100000, "100,000"},
      {1234567, "1,234,567"},
      {std::numeric_limits<int64_t>::max(), "9,223,372,036,854,775,807"},
      {std::numeric_limits<int64_t>::min(), "-9,223,372,036,854,775,808"},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(groupThousands(c.n), c.text);
  }
}

}  // namespace
}  // namespace vorel
