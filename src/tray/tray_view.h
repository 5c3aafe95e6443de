// What the tray shows, worked out from one status read without touching any GUI: the digest of a
// status (`TrayView`), what the icon and menu should display for it (`Surfaces`), and which of
// those differ from what is on screen (`diffSurfaces`), so that a steady state costs no menu or
// icon calls at all.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "local/records.h"

namespace vorel {

struct TrayView {
  bool Protected = false;
  std::string Headline;
  bool Paired = false;  // paired and not removed from the account
  bool Pause = false;   // the plain pause / resume item is offered
  bool Paused = false;
  bool TimedChoices = false;  // "Pause for 15 minutes" and "Pause for 1 hour" are offered
  bool TimedPaused = false;   // paused with a known end
  bool AgentDown = false;     // the status could not be read
  std::string Consequence;    // only when the agent cannot be reached
  std::string Remedy;         // only when the agent cannot be reached
  std::string UpdateAvailable, UpdateURL, UpdateSHA256;

  bool operator==(const TrayView&) const = default;
};

// The platform whose wording a digest uses: where to reinstall from differs.
enum class TrayOS { kWindows, kLinux };

// The digest of one status read (or its failure).
TrayView viewForOS(TrayOS os, std::string_view websiteHost, const Result<Status>& read);

// The headline, then ", " and the consequence, then " — " and the remedy, each when present.
std::string stateLine(const TrayView& v);
// The pause item's title, or "" when the item is not offered.
std::string pauseTitle(const TrayView& v);

struct IconChoice {
  bool protected_ = false;
  bool lightTaskbar = false;
  bool operator==(const IconChoice&) const = default;
};

struct Surfaces {
  IconChoice icon;
  std::string tooltip;
  std::string state;
  bool openEnabled = false;
  std::string helpTitle;
  bool pairVisible = false;
  bool pauseVisible = false;
  std::string pauseTitle;  // "" when hidden
  bool timedVisible = false;
  bool updateVisible = false;
  std::string updateTitle;  // "" when hidden

  bool operator==(const Surfaces&) const = default;
};

Surfaces surfacesFor(const TrayView& v, bool lightTaskbar, bool updateItemExists, bool updateFailed);

// Which fields differ; every one when nothing is shown yet.
struct SurfaceChanges {
  bool icon = false, tooltip = false, state = false, openEnabled = false, helpTitle = false, pairVisible = false,
       pauseVisible = false, pauseTitle = false, timedVisible = false, updateVisible = false, updateTitle = false;
  bool operator==(const SurfaceChanges&) const = default;
};
SurfaceChanges diffSurfaces(const std::optional<Surfaces>& shown, const Surfaces& next);

}  // namespace vorel
