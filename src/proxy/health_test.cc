#include "proxy/health.h"

#include <gtest/gtest.h>

#include <string>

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

}  // namespace
}  // namespace vorel
