/*
 * Holds the rules that turn one status read into the tray's texts and flags. A read passes through
 * viewForOS, then surfacesFor, and diffSurfaces compares the outcome with what was displayed
 * before. No state is kept here, so the caller has to remember the last Surfaces.
 */
#include "tray/tray_view.h"

#include "local/local_client.h"
#include "local/wording.h"

namespace vorel {

TrayView viewForOS(TrayOS os, std::string_view websiteHost, const Result<Status>& read) {
  TrayView v;
  if (!read) {
    // The other flags keep their false defaults, so a failed read gives the unprotected icon and
    // offers no pause.
    v.AgentDown = true;
    // Matches a wrapped error too. Other failures get no consequence or remedy.
    if (read.error().is(agentNotRunningError())) {
      v.Headline = "Vorel isn't running";
      v.Consequence = "so this computer isn't protected";
      v.Remedy = "restart the computer, or reinstall Vorel from " + std::string(websiteHost) +
                 (os == TrayOS::kWindows ? "/windows" : "/linux");
    } else {
      v.Headline = "Vorel status unavailable";
    }
    return v;
  }
  const Status& s = *read;
  v.Protected = s.Protected;
  v.Headline = Headline(s);
  // A removed computer counts as unpaired, which brings the pairing item back even while Protected
  // is still true.
  v.Paired = s.Paired && !s.Disowned;
  // The single item and the timed choices exclude each other.
  v.Pause = OfferPause(s) && !OfferTimedPause(s);
  v.Paused = s.Paused;
  v.TimedChoices = OfferTimedPause(s);
  v.TimedPaused = s.Paused && s.PauseUntil > 0;
  v.UpdateAvailable = s.UpdateAvailable;
  v.UpdateURL = s.UpdateURL;
  v.UpdateSHA256 = s.UpdateSHA256;
  return v;
}

std::string stateLine(const TrayView& v) {
  std::string line = v.Headline;
  if (!v.Consequence.empty()) line += ", " + v.Consequence;
  if (!v.Remedy.empty()) line += " — " + v.Remedy;
  return line;
}

std::string pauseTitle(const TrayView& v) {
  if (!v.Pause) return "";
  // Tested before Paused, because a timed pause sets both flags.
  if (v.TimedPaused) return "Turn back on now";
  if (v.Paused) return "Resume protection";
  return "Pause protection (if you have an accountability partner, pausing emails them)";
}

Surfaces surfacesFor(const TrayView& v, bool lightTaskbar, bool updateItemExists, bool updateFailed) {
  Surfaces s;
  s.icon = IconChoice{v.Protected, lightTaskbar};
  s.tooltip = "Vorel — " + v.Headline;
  s.state = stateLine(v);
  s.openEnabled = !v.AgentDown;
  s.helpTitle = "Get help…";
  s.pairVisible = !v.AgentDown && !v.Paired;
  s.pauseVisible = v.Pause;
  s.pauseTitle = pauseTitle(v);
  s.timedVisible = v.TimedChoices && !v.AgentDown;
  s.updateVisible = updateItemExists && !v.UpdateAvailable.empty();
  // A hidden item keeps an empty title.
  if (s.updateVisible) {
    s.updateTitle = updateFailed ? "Update to " + v.UpdateAvailable + " failed — click to retry"
                                 : "Update to " + v.UpdateAvailable + "…";
  }
  return s;
}

SurfaceChanges diffSurfaces(const std::optional<Surfaces>& shown, const Surfaces& next) {
  if (!shown) {
    // One true per field, in order. A new field needs its own here and in the list below, or it
    // would stay false and its change would go unnoticed.
    return SurfaceChanges{true, true, true, true, true, true, true, true, true, true, true};
  }
  const Surfaces& was = *shown;
  return SurfaceChanges{.icon = was.icon != next.icon,
                        .tooltip = was.tooltip != next.tooltip,
                        .state = was.state != next.state,
                        .openEnabled = was.openEnabled != next.openEnabled,
                        .helpTitle = was.helpTitle != next.helpTitle,
                        .pairVisible = was.pairVisible != next.pairVisible,
                        .pauseVisible = was.pauseVisible != next.pauseVisible,
                        .pauseTitle = was.pauseTitle != next.pauseTitle,
                        .timedVisible = was.timedVisible != next.timedVisible,
                        .updateVisible = was.updateVisible != next.updateVisible,
                        .updateTitle = was.updateTitle != next.updateTitle};
}

}  // namespace vorel
