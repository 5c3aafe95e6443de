/*
 * Checks the digest, the displayed surfaces and the diff as plain values, with no icon, agent or
 * event loop. Most cases build a Status or an error, pass it through viewForOS and surfacesFor,
 * and compare the result with literal texts. The diff test then alters a copy of one result to see
 * which flags turn true.
 */
#include "tray/tray_view.h"

#include <gtest/gtest.h>

#include "local/local_client.h"

namespace vorel {
namespace {

constexpr char kPauseTitle[] = "Pause protection (if you have an accountability partner, pausing emails them)";

// Turns a Status into a successful read, so that the cases can name just the fields they set.
Result<Status> read(Status s) { return s; }

TEST(TrayView, TheAgentUnreachableOrUnreadable) {
  // The error is wrapped in another one here, and must still be recognised as the agent not
  // running.
  TrayView down =
      viewForOS(TrayOS::kWindows, "vorel.example", wrapf(agentNotRunningError(), "{}", agentNotRunningError()));
  EXPECT_EQ(stateLine(down),
            "Vorel isn't running, so this computer isn't protected — restart the computer, or reinstall Vorel from "
            "vorel.example/windows");
  EXPECT_TRUE(down.AgentDown);
  EXPECT_EQ(viewForOS(TrayOS::kLinux, "vorel.example", agentNotRunningError()).Remedy,
            "restart the computer, or reinstall Vorel from vorel.example/linux");

  TrayView bad = viewForOS(TrayOS::kWindows, "vorel.example", makeError("status: HTTP 500"));
  // Comparing the whole struct also proves that no consequence, remedy or pause offer is set.
  EXPECT_EQ(bad, (TrayView{.Headline = "Vorel status unavailable", .AgentDown = true}));
  EXPECT_EQ(stateLine(bad), "Vorel status unavailable");
}

TEST(TrayView, WhatTheIconAndMenuShowInEachSituation) {
  // One situation and what it must lead to. An empty `state` means that the text is not compared.
  struct Case {
    const char* name;
    Result<Status> read;
    bool protectedIcon;
    std::string state;
    bool openEnabled, pairVisible;
    std::string pauseTitle;  // "" when hidden
    bool timedVisible;
  };
  const std::string down =
      "Vorel isn't running, so this computer isn't protected — restart the computer, or reinstall Vorel from "
      "vorel.example/windows";
  // The rows cover both kinds of failed read, then unpaired, removed, protected and paused
  // computers. In the removed row the icon follows Protected, while the headline and the pairing
  // item follow Disowned. In the row with timed pauses offered, the single item's title is empty
  // because the timed choices replace it.
  const Case cases[] = {
      {"agent cannot be reached", agentNotRunningError(), false, down, false, false, "", false},
      {"status unreadable", makeError("status: HTTP 500"), false, "Vorel status unavailable", false, false, "", false},
      {"not paired", read(Status{}), false, "Not paired", true, true, "", false},
      {"removed from the account, though still filtering",
       read(Status{.Paired = true, .Protected = true, .Disowned = true}), true,
       "Not protected — this computer was removed from the Vorel account", true, true, "", false},
      {"protected, no timed pause offered", read(Status{.Paired = true, .Protected = true}), true, "Protected", true,
       false, kPauseTitle, false},
      {"protected, timed pause offered", read(Status{.Paired = true, .Protected = true, .TimedPause = true}), true,
       "Protected", true, false, "", true},
      {"paused without an end", read(Status{.Paired = true, .Paused = true, .TimedPause = true}), false, "Paused", true,
       false, "Resume protection", false},
      {"paused until a time",
       read(Status{.Paired = true, .Paused = true, .TimedPause = true, .PauseUntil = 1700000900}), false, "", true,
       false, "Turn back on now", false},
      {"paired, neither protected nor paused", read(Status{.Paired = true, .DNSDrifted = true}), false,
       "Not protected — network settings were changed", true, false, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TrayView v = viewForOS(TrayOS::kWindows, "vorel.example", c.read);
    // The update item exists here, but no row offers a version, so it must stay hidden throughout.
    const Surfaces s = surfacesFor(v, /*lightTaskbar=*/false, /*updateItemExists=*/true, /*updateFailed=*/false);
    EXPECT_EQ(s.icon, (IconChoice{c.protectedIcon, false}));
    // Skipped for the pause with an end, whose headline is not spelled out in the table.
    if (!c.state.empty()) {
      EXPECT_EQ(s.state, c.state);
    }
    EXPECT_EQ(s.tooltip, "Vorel — " + v.Headline);
    EXPECT_EQ(s.openEnabled, c.openEnabled);
    EXPECT_EQ(s.helpTitle, "Get help…");
    EXPECT_EQ(s.pairVisible, c.pairVisible);
    // The expected title doubles as the expected visibility: an empty one means the item is
    // hidden.
    EXPECT_EQ(s.pauseVisible, !c.pauseTitle.empty());
    EXPECT_EQ(s.pauseTitle, c.pauseTitle);
    EXPECT_EQ(s.timedVisible, c.timedVisible);
    EXPECT_FALSE(s.updateVisible);
  }
}

TEST(TrayView, TheUpdateItem) {
  TrayView v = viewForOS(TrayOS::kWindows, "vorel.example",
                         read(Status{.Paired = true, .Protected = true, .UpdateAvailable = "0.3.0"}));
  EXPECT_EQ(surfacesFor(v, false, true, false).updateTitle, "Update to 0.3.0…");
  // Only the last argument differs from the line above, so the failure wording hangs on that flag
  // alone.
  EXPECT_EQ(surfacesFor(v, false, true, true).updateTitle, "Update to 0.3.0 failed — click to retry");
  // Never made on this desktop: never shown, never titled.
  EXPECT_FALSE(surfacesFor(v, false, false, false).updateVisible);
  EXPECT_EQ(surfacesFor(v, false, false, false).updateTitle, "");
  // The icon takes its first flag from the status and its second from the taskbar argument.
  EXPECT_EQ(surfacesFor(v, true, true, false).icon, (IconChoice{true, true}));
}

TEST(TrayView, DiffSurfaces) {
  const Surfaces a = surfacesFor(viewForOS(TrayOS::kWindows, "h", read(Status{.Paired = true, .Protected = true})),
                                 false, true, false);
  // With nothing displayed yet, all eleven flags are true, even for fields that hold their default
  // value.
  EXPECT_EQ(diffSurfaces(std::nullopt, a),
            (SurfaceChanges{true, true, true, true, true, true, true, true, true, true, true}));
  // A default SurfaceChanges is all false, which stands for no calls to make.
  EXPECT_EQ(diffSurfaces(a, a), SurfaceChanges{});
  Surfaces b = a;
  b.icon.lightTaskbar = true;
  b.pauseTitle = "Resume protection";
  // Two fields were altered, so exactly those two flags are set, and the nested taskbar flag
  // counts as a change of the icon.
  EXPECT_EQ(diffSurfaces(a, b), (SurfaceChanges{.icon = true, .pauseTitle = true}));
}

}  // namespace
}  // namespace vorel
