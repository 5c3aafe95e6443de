#include "tray/tray.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "base/log.h"
#include "local/local_client.h"
#include "tray/tray_testing.h"

namespace vorel {
namespace {

using namespace std::chrono_literals;

const Status kProtected{.Paired = true, .Protected = true};
// With timed pauses on offer, the single pause item gives way to the 15 and 60 minute choices.
const Status kTimedOffered{.Paired = true, .Protected = true, .TimedPause = true};

class TrayTest : public testing::Test {
 protected:
  TrayTest() : tray_(io_.get_executor(), icon_, desktop_, agent_, settings()) {}
  static TraySettings settings() {
    // The two poll intervals lie far apart so that the loop test can tell within a second which
    // one is in force.
    return TraySettings{.os = TrayOS::kWindows,
                        .websiteHost = "vorel.example",
                        .pairedEvery = 1000ms,
                        .unpairedEvery = 20ms,
                        .errorHold = 150ms};
  }
  // Runs one step of the tray on the test thread to its end.
  void run(asio::awaitable<void> step) {
    bool done = false;
    // An exception from the step is rethrown out of the run loop, so it fails the test instead of
    // vanishing.
    asio::co_spawn(io_, std::move(step), [&](std::exception_ptr e) {
      done = true;
      if (e) std::rethrow_exception(e);
    });
    // An io_context that ran out of work stays stopped, so without this a second step in the same
    // test would never run.
    io_.restart();
    // Handlers run one at a time and the loop ends once the step is done, so timers still pending
    // are not waited for. A step that hangs ends it too, after 5 s without a handler.
    while (!done && io_.run_one_for(5s) > 0) {
    }
    ASSERT_TRUE(done);
  }

  asio::io_context io_;
  RecordingIcon icon_;
  FakeDesktop desktop_;
  FakeTrayAgent agent_;
  // Declared last, because it is built from the members above and must be destroyed before them.
  Tray tray_;
};

TEST_F(TrayTest, TheFirstPollSetsEverythingInOrderThenOnlyWhatChanged) {
  auto log = std::make_shared<MemoryLogSink>();
  setLogSink(log);
  agent_.current = kTimedOffered;
  run(tray_.poll());
  // Titles are set before their items are shown, and the hidden pause and update items get no
  // title at all.
  EXPECT_EQ(icon_.take(),
            (std::vector<std::string>{"icon protected dark", "tooltip Vorel — Protected", "title state Protected",
                                      "enable open", "title help Get help…", "hide pair", "hide update", "show pause15",
                                      "show pause60", "show pauseNote", "hide pause"}));
  // A steady state costs no menu or icon call, and logs nothing more.
  run(tray_.poll());
  EXPECT_EQ(icon_.take(), std::vector<std::string>{});
  setLogSink(nullptr);
  const std::string text = log->text();
  // The first 20 characters come before the message and are cut off. Comparing all the rest with
  // one line also proves that the second poll logged nothing.
  EXPECT_EQ(text.size() > 20 ? text.substr(20) : text, "[tray] showing: Vorel — Protected\n");

  // A timed pause starts: the pause item gets its title before it appears, the choices go.
  agent_.current.Protected = false;
  agent_.current.Paused = true;
  agent_.current.PauseUntil = 1700000900;
  desktop_.light = true;
  run(tray_.poll());
  // The timed headline is taken from the tray, so the test pins the calls and not that wording.
  const std::string headline = tray_.last().Headline;
  EXPECT_EQ(icon_.take(), (std::vector<std::string>{"icon unprotected light", "tooltip Vorel — " + headline,
                                                    "title state " + headline, "title pause Turn back on now",
                                                    "hide pause15", "hide pause60", "hide pauseNote", "show pause"}));

  // An update offer: titled, then shown; withdrawn: hidden, its title left alone.
  agent_.current.UpdateAvailable = "0.3.0";
  run(tray_.poll());
  EXPECT_EQ(icon_.take(), (std::vector<std::string>{"title update Update to 0.3.0…", "show update"}));
  agent_.current.UpdateAvailable = "";
  run(tray_.poll());
  EXPECT_EQ(icon_.take(), (std::vector<std::string>{"hide update"}));
}

TEST_F(TrayTest, PausingWhenThePartnerCouldNotBeToldSaysSo) {
  agent_.current = kProtected;
  run(tray_.poll());
  // Clears the calls of the first poll, so that front() below is the first call of the toggle.
  icon_.take();
  agent_.reported = false;
  run(tray_.togglePause());
  EXPECT_EQ(agent_.calls, std::vector<std::string>{"pause"});
  const std::string warning = "Paused, but your partner couldn't be emailed yet. Vorel keeps trying.";
  EXPECT_EQ(desktop_.announced, std::vector<std::string>{warning});
  EXPECT_EQ(icon_.titles[MenuItem::kState], warning);
  // The warning must also be recorded as shown, since a later refresh rewrites the state line only
  // where it differs from that record.
  EXPECT_EQ(tray_.shown()->state, warning);
  EXPECT_EQ(icon_.titles[MenuItem::kPause], "Resume protection");
  // The item is disabled before the request and enabled as the very last call.
  EXPECT_EQ(icon_.calls.front(), "disable pause");
  EXPECT_EQ(icon_.calls.back(), "enable pause");

  // Resuming never warns, whatever the answer says.
  desktop_.announced.clear();
  // `reported` is still false here, so a warning would appear if resuming looked at it.
  run(tray_.togglePause());
  EXPECT_EQ(agent_.calls, (std::vector<std::string>{"pause", "resume"}));
  EXPECT_EQ(desktop_.announced, std::vector<std::string>{});
}

TEST_F(TrayTest, APauseThatFailsShowsWhy) {
  agent_.current = kProtected;
  run(tray_.poll());
  agent_.refusal = Error(std::make_shared<LocalError>("no_connection", "Can't reach Vorel right now."));
  run(tray_.togglePause());
  EXPECT_EQ(desktop_.announced, std::vector<std::string>{"Can't reach Vorel right now."});

  // The agent gone between the poll and the click: the menu turns to the agent-down state.
  agent_.refusal = agentNotRunningError();
  // status() would still answer, as `down` is false, so the agent-down state has to come from the
  // refused call itself.
  run(tray_.togglePause());
  EXPECT_TRUE(tray_.last().AgentDown);
  EXPECT_EQ(desktop_.announced.back(), stateLine(tray_.last()));
  EXPECT_EQ(icon_.visibleItems[MenuItem::kPause], false);
}

TEST_F(TrayTest, ATimedPauseLeavesItsChoicesHidden) {
  agent_.current = kTimedOffered;
  run(tray_.poll());
  // The fake sets the end to 1700000000 + 60 * 60 = 1700003600, and an end above zero selects the
  // "Turn back on now" title.
  run(tray_.pauseFor(60));
  EXPECT_EQ(agent_.calls, std::vector<std::string>{"pause 60"});
  // Enabled again at the end of the action, and still hidden.
  EXPECT_EQ(icon_.calls.back(), "enable pause60");
  // The first poll showed both choices, so false here means they were hidden and not merely absent
  // from the map.
  EXPECT_FALSE(icon_.visibleItems[MenuItem::kPause15]);
  EXPECT_FALSE(icon_.visibleItems[MenuItem::kPause60]);
  EXPECT_TRUE(icon_.visibleItems[MenuItem::kPause]);
  EXPECT_EQ(icon_.titles[MenuItem::kPause], "Turn back on now");
  EXPECT_EQ(desktop_.announced, std::vector<std::string>{});
}

TEST_F(TrayTest, AnUpdateErrorIsForgottenWhenTheOfferChanges) {
  agent_.current = kProtected;
  agent_.current.UpdateAvailable = "0.3.0";
  // Seeds the state a failed update leaves behind: the text, and the version it belongs to.
  tray_.updateErr = "download failed";
  tray_.updateErrVersion = "0.3.0";
  run(tray_.poll());
  EXPECT_EQ(icon_.titles[MenuItem::kUpdate], "Update to 0.3.0 failed — click to retry");
  // 0.3.1 no longer matches the stored 0.3.0, so the error is dropped and the plain title returns.
  agent_.current.UpdateAvailable = "0.3.1";
  run(tray_.poll());
  EXPECT_EQ(tray_.updateErr, "");
  EXPECT_EQ(icon_.titles[MenuItem::kUpdate], "Update to 0.3.1…");
}

TEST_F(TrayTest, BrowserFailuresAndThePairingFallback) {
  desktop_.browserFails = true;
  tray_.openHelp();
  EXPECT_EQ(desktop_.opened, std::vector<std::string>{"https://vorel.example/support"});
  EXPECT_EQ(desktop_.announced,
            std::vector<std::string>{"Couldn't open a browser — go to https://vorel.example/support"});
  EXPECT_FALSE(tray_.pairSurface());
  EXPECT_EQ(desktop_.announced.back(), "Couldn't open a browser — go to http://127.0.0.1:8453");
  desktop_.browserFails = false;
  EXPECT_TRUE(tray_.pairSurface());
  EXPECT_EQ(desktop_.opened.back(), "http://127.0.0.1:8453");
  tray_.pairInteractive = [] { return true; };
  const size_t opened = desktop_.opened.size();
  EXPECT_TRUE(tray_.pairSurface());
  // With an interactive pairing callback set, the browser is not used, so the count stays the
  // same.
  EXPECT_EQ(desktop_.opened.size(), opened);
}

TEST_F(TrayTest, TheLoopPollsFastUntilPairedAndWaitsOutAnError) {
  // Unpaired: a poll every 20 ms.
  asio::co_spawn(io_, tray_.loop(), asio::detached);
  // At 20 ms about 15 polls fit in here; asking for 5 leaves room for a slow machine.
  io_.run_for(300ms);
  EXPECT_GE(agent_.reads, 5);

  // Paired: the next tick restarts the timer at 1 s, so the polls stop coming.
  agent_.current = kProtected;
  // Long enough for one more 20 ms tick, which sees the pairing and sets the longer interval.
  io_.run_for(100ms);
  const int paired = agent_.reads;
  io_.run_for(300ms);
  EXPECT_EQ(agent_.reads, paired);

  // An error holds the state line until its refresh, which puts the headline back.
  tray_.showError("Couldn't pause right now.");
  io_.run_for(50ms);
  EXPECT_EQ(icon_.titles[MenuItem::kState], "Couldn't pause right now.");
  // Past the 150 ms hold, but still within 1 s of the last poll, so it is the error's own refresh
  // that restores the headline.
  io_.run_for(400ms);
  EXPECT_EQ(icon_.titles[MenuItem::kState], "Protected");

  tray_.click(TrayClick::kQuit);
  io_.run_for(100ms);
  EXPECT_EQ(tray_.exitCode(), 0);
  EXPECT_EQ(icon_.calls.back(), "quit");
}

TEST_F(TrayTest, TheIconFollowsTheAgentWhileADownloadStalls) {
  TraySettings fast = settings();
  fast.pairedEvery = 20ms;
  Tray tray(io_.get_executor(), icon_, desktop_, agent_, fast);
  // The installer's next piece is 30 s away; the test ends the stall itself instead of waiting.
  asio::steady_timer stalled(io_, 30s);
  int downloads = 0;
  tray.updateNow = [&](Tray& t) -> asio::awaitable<void> {
    ++downloads;
    t.setUpdateTitle("Downloading 0.3.0…");
    t.setUpdateEnabled(false);
    co_await stalled.async_wait(asio::as_tuple(asio::use_awaitable));
    t.setUpdateEnabled(true);
    t.setUpdateTitle("Update to 0.3.0…");
  };
  agent_.current = kProtected;
  agent_.current.UpdateAvailable = "0.3.0";
  // A click is taken only while the loop waits for one: run_for may return in the middle of a
  // tick's handlers (its deadline can fall on a tick), so the ready ones are run first.
  auto click = [&](TrayClick c) {
    io_.poll();
    tray.click(c);
  };
  asio::co_spawn(io_, tray.loop(), asio::detached);
  io_.run_for(100ms);
  click(TrayClick::kUpdate);
  io_.run_for(100ms);
  ASSERT_EQ(downloads, 1);

  // Filtering stops while the download hangs: the polls go on and the icon says so.
  agent_.current.Protected = false;
  agent_.current.Paused = true;
  const int reads = agent_.reads;
  icon_.take();
  io_.run_for(200ms);
  EXPECT_GT(agent_.reads, reads + 2);
  const std::vector<std::string> calls = icon_.take();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "icon unprotected dark"), calls.end());
  EXPECT_EQ(tray.shown()->icon.protected_, false);
  EXPECT_EQ(icon_.titles[MenuItem::kUpdate], "Downloading 0.3.0…");

  // Clicks are taken meanwhile: another on the update item starts nothing, a resume goes through.
  click(TrayClick::kUpdate);
  io_.run_for(50ms);
  click(TrayClick::kPause);
  io_.run_for(50ms);
  EXPECT_EQ(downloads, 1);
  EXPECT_EQ(agent_.calls, std::vector<std::string>{"resume"});
  EXPECT_EQ(icon_.titles[MenuItem::kUpdate], "Downloading 0.3.0…");

  stalled.cancel();
  io_.run_for(50ms);
  EXPECT_EQ(icon_.titles[MenuItem::kUpdate], "Update to 0.3.0…");
  click(TrayClick::kQuit);
  io_.run_for(50ms);
  EXPECT_EQ(tray.exitCode(), 0);
}

TEST_F(TrayTest, ClosesOnlyWhenTheAgentAndItsOwnFileAreBothGone) {
  auto log = std::make_shared<MemoryLogSink>();
  setLogSink(log);
  agent_.down = true;
  run(tray_.poll());
  EXPECT_FALSE(tray_.exitCode());
  EXPECT_EQ(icon_.titles[MenuItem::kState],
            "Vorel isn't running, so this computer isn't protected — restart the computer, or reinstall Vorel from "
            "vorel.example/windows");
  agent_.down = false;
  // The reverse case: the file is gone but the agent still answers, so the icon stays.
  desktop_.gone = true;
  run(tray_.poll());
  EXPECT_FALSE(tray_.exitCode());
  agent_.down = true;
  run(tray_.poll());
  EXPECT_EQ(tray_.exitCode(), 0);
  EXPECT_EQ(icon_.calls.back(), "quit");
  setLogSink(nullptr);
  const std::string line =
      "[tray] Vorel has been removed from this computer (the service is gone and so is this program's file) — closing "
      "the icon\n";
  // Earlier polls logged lines of their own, so only the end of the log is compared.
  ASSERT_GE(log->text().size(), line.size());
  EXPECT_EQ(log->text().substr(log->text().size() - line.size()), line);
}

}  // namespace
}  // namespace vorel
