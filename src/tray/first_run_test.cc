/*
 * Checks the first-run decision with its four hooks replaced, the marker file against a real
 * temporary folder, and the exit status and message of the host probe. The decision test feeds
 * each case a failed read, then a good one, then another good one, and watches which hooks ran and
 * what was logged.
 */
#include "tray/first_run.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "base/log.h"
#include "local/local_client.h"

namespace vorel {
namespace {

namespace fs = std::filesystem;

TEST(FirstRun, TheDecisionIsTakenOnceAtTheFirstReadThatReachesTheAgent) {
  // opened without wrote is the row where nothing could be shown: leaving the marker unwritten is
  // what lets the next login try again.
  struct Case {
    const char* name;
    Result<std::string> marker;
    bool exists;
    Status status;
    bool shows;  // what the pairing surface reports
    bool opened, wrote;
    std::string logged;  // the last line, without its time
  } cases[] = {
      {"first start, not paired", std::string("m"), false, Status{}, true, true, true,
       "[tray] first run: this computer isn't paired yet — opening the pairing surface once"},
      {"nothing could be shown", std::string("m"), false, Status{}, false, true, false,
       "[tray] first run: nothing could be shown — the next login tries again"},
      {"the marker is there", std::string("m"), true, Status{}, true, false, false, ""},
      {"already paired", std::string("m"), false, Status{.Paired = true}, true, false, false, ""},
      {"removed from the account", std::string("m"), false, Status{.Paired = true, .Disowned = true}, true, false,
       false, ""},
      {"no marker location", makeError("LOCALAPPDATA is not set"), false, Status{}, true, false, false,
       "[tray] first run: no marker location (LOCALAPPDATA is not set) — not opening the pairing surface"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh sink for each row, so an empty log really means that this row logged nothing.
    auto log = std::make_shared<MemoryLogSink>();
    setLogSink(log);
    bool opened = false, wrote = false;
    FirstRun firstRun;
    firstRun.marker = [&] { return c.marker; };
    firstRun.exists = [&](const std::string&) { return c.exists; };
    firstRun.write = [&](const std::string&) {
      wrote = true;
      return Error();
    };
    firstRun.open = [&] {
      opened = true;
      return c.shows;
    };
    firstRun(agentNotRunningError());  // the agent not reached yet: no decision
    EXPECT_FALSE(firstRun.decided());
    firstRun(c.status);
    EXPECT_TRUE(firstRun.decided());
    EXPECT_EQ(opened, c.opened);
    EXPECT_EQ(wrote, c.wrote);
    const std::string text = log->text();
    // Cuts from the last "[tray]" to just before the closing newline, which drops the time in
    // front and any earlier lines.
    EXPECT_EQ(text.empty() ? "" : text.substr(text.rfind("[tray]"), text.size() - text.rfind("[tray]") - 1), c.logged);
    // Cleared so that the flag can only come from the next call. That call passes an unpaired
    // status, which would open the surface in the first row if the decision were taken again.
    opened = false;
    firstRun(Status{});  // once per process
    EXPECT_FALSE(opened);
    setLogSink(nullptr);
  }
}

TEST(FirstRun, TheMarkerFile) {
  EXPECT_EQ(firstRunMarker("").error().text(), "LOCALAPPDATA is not set");
  // The random suffix keeps runs that share the temporary folder apart.
  const fs::path base = fs::temp_directory_path() / ("vorel-first-run-" + std::to_string(std::random_device()()));
  const std::string path = firstRunMarker(base.string()).value();
  EXPECT_EQ(fs::path(path), base / "Vorel" / "first-run-done");
  EXPECT_FALSE(markerExists(path));
  ASSERT_FALSE(writeFirstRunMarker(path));
  EXPECT_TRUE(markerExists(path));
  {
    // Closed before the folder goes: Windows refuses to delete an open file.
    std::ifstream in(path, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    EXPECT_EQ(content.str(), "shown\n");
  }
  // The rename must have used up the temporary file, leaving just the marker.
  EXPECT_FALSE(fs::exists(path + ".tmp"));
  fs::remove_all(base);
}

TEST(HasHost, AnswersWithItsExitStatus) {
  std::ostringstream err;
  EXPECT_EQ(hasHostExit(true, err), 0);
  EXPECT_EQ(err.str(), "");
  EXPECT_EQ(hasHostExit(false, err), 1);
  EXPECT_EQ(err.str(), "vorel-tray: no notification-area host on this desktop (none is registered)\n");
  // Empties the stream so that the next comparison sees one message. The first check needed no
  // reset, as success writes nothing.
  err.str("");
  EXPECT_EQ(hasHostExit(makeError("no session bus"), err), 1);
  EXPECT_EQ(err.str(), "vorel-tray: no notification-area host on this desktop (no session bus)\n");
}

}  // namespace
}  // namespace vorel
