#include "proxy/health.h"

#include <gtest/gtest.h>

#include <string>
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
