#include "proxy/health.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vorel {
namespace {

using Change = HealthVerdict::Change;

TEST(HealthVerdict, TwoInARowSwitchEachWay) {
  struct Case {
    const char* name;
    std::string results;  // 'f' failed check, 's' successful check
    std::string changes;  // per check: '.' none, 'O' fail-open on, 'R' resumed
  } cases[] = {
      {"one failure is not enough, two are", "ff", ".O"},
      {"alternating never opens", "fsfsfsf", "......."},
      {"one success while open is not enough", "ffs", ".O."},
      {"two successes resume", "ffss", ".O.R"},
      {"further failures while open say nothing", "ffffff", ".O...."},
      {"a success restarts the failure count", "fsff", "...O"},
      {"a failure restarts the success count", "ffsfss", ".O...R"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HealthVerdict v;
    std::string got;
    for (char r : c.results) {
      switch (v.record(r == 's')) {
        case Change::kNone: got += '.'; break;
        case Change::kFailOpenOn: got += 'O'; break;
        case Change::kFailOpenOff: got += 'R'; break;
      }
    }
    EXPECT_EQ(got, c.changes);
    EXPECT_EQ(v.failOpen(), c.changes.find_last_of("OR") != std::string::npos && c.changes[c.changes.find_last_of("OR")] == 'O');
  }
}

TEST(HealthVerdict, EarlyChecksOpenAtOnceAndRecoveryChecksResumeAtOnce) {
  struct Case {
    const char* name;
    std::string results;  // steady 'f'/'s', early '!' failed / '~' succeeded, recovery '+' / '-'
    std::string changes;  // '.' none, 'O' fail-open on, 'R' resumed
  } cases[] = {
      {"a failed early check opens at once", "!", "O"},
      {"successful early checks change nothing", "~~~", "..."},
      {"an early check while open says nothing", "ff!", ".O."},
      {"one recovery success resumes", "!+", "OR"},
      {"failed recovery checks keep it open, quietly", "!---+", "O...R"},
      {"recovery checks while filtering do nothing", "+-", ".."},
      {"a steady loop may resume an early open too", "!ss", "O.R"},
      {"a recovery also resumes a steady open", "ff+", ".OR"},
      {"after a recovery, the steady count starts afresh", "ff+fsf", ".OR..."},
      {"a slow success between steady failures does not reset them", "f~f", "..O"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HealthVerdict v;
    std::string got;
    for (char r : c.results) {
      Change change = Change::kNone;
      switch (r) {
        case 'f': case 's': change = v.record(r == 's'); break;
        case '!': case '~': change = v.recordEarly(r == '~'); break;
        default: change = v.recordRecovery(r == '+'); break;
      }
      got += change == Change::kNone ? '.' : change == Change::kFailOpenOn ? 'O' : 'R';
    }
    EXPECT_EQ(got, c.changes);
  }
}

TEST(PathTimes, StallThresholdAndCheckLimitsFollowThePath) {
  using ms = std::chrono::milliseconds;
  using Limits = PathTimes::CheckLimits;
  const Limits floors{ms(400), ms(500), ms(900)}, unknown{ms(1000), ms(1000), ms(2000)};
  auto times = [](std::initializer_list<std::pair<int, int>> runs) {  // {count, milliseconds}
    std::vector<ms> out;
    for (auto [n, v] : runs) out.insert(out.end(), static_cast<size_t>(n), ms(v));
    return out;
  };
  struct Case {
    const char* name;
    std::vector<ms> samples;
    std::optional<ms> p90;
    ms stall;
    Limits limits;
  } cases[] = {
      {"nothing known yet", {}, std::nullopt, ms(700), unknown},
      {"three round trips are no history", times({{3, 10}}), std::nullopt, ms(700), unknown},
      {"a fast path: the floors", times({{4, 5}}), ms(5), ms(700), floors},
      {"one slow exchange in ten is above the 90th percentile", times({{9, 10}, {1, 900}}), ms(10), ms(700), floors},
      {"two in ten are not", times({{8, 10}, {2, 900}}), ms(900), ms(7200), {ms(1500), ms(1500), ms(1500)}},
      {"300 ms round trips", times({{6, 300}}), ms(300), ms(2400), {ms(1200), ms(1200), ms(1200)}},
      {"a service answering in a second: capped", times({{5, 1000}}), ms(1000), ms(8000),
       {ms(1500), ms(1500), ms(1500)}},
      {"only the last 32 count", times({{32, 1000}, {32, 20}}), ms(20), ms(700), floors},
      {"between the floors", times({{4, 110}}), ms(110), ms(880), {ms(440), ms(500), ms(900)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PathTimes t;
    for (ms s : c.samples) t.record(s);
    EXPECT_EQ(t.p90(), c.p90);
    EXPECT_EQ(t.stallThreshold(), c.stall);
    EXPECT_EQ(t.earlyCheckLimits(), c.limits);
    EXPECT_EQ(t.recoveryLimits(), (Limits{ms(1500), ms(1500), ms(2500)})) << "a recovery check allows a slow service";
    t.clear();
    EXPECT_EQ(t.stallThreshold(), ms(700)) << "a cleared history is no history";
    EXPECT_EQ(t.earlyCheckLimits(), unknown);
  }
}

TEST(OutageEnd, OncePerOutageOnceFailuresStop) {
  struct Turn {
    int64_t lastFailure, now;
    bool due;
  };
  struct Case {
    const char* name;
    std::vector<Turn> turns;  // quiet for 15 s
  } cases[] = {
      {"no failure ever", {{0, 100, false}, {0, 1000, false}}},
      {"a failure, then a quiet interval", {{100, 105, false}, {100, 114, false}, {100, 115, true}, {100, 130, false}}},
      {"failures that go on hold it off", {{100, 110, false}, {112, 125, false}, {124, 138, false}, {124, 139, true}}},
      {"each outage its own", {{100, 120, true}, {100, 180, false}, {200, 210, false}, {200, 240, true}}},
      {"a clock set back waits", {{500, 400, false}, {500, 515, true}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OutageEnd end;
    for (const Turn& t : c.turns) {
      SCOPED_TRACE(t.now);
      EXPECT_EQ(end.due(t.lastFailure, t.now, 15), t.due);
    }
  }
}

}  // namespace
}  // namespace vorel
