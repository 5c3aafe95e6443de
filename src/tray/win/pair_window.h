// The tray's own small window for typing a pairing code ("Pair this computer"). It runs on a
// thread of its own, because a Win32 window answers only to its creating thread's message loop,
// while the caller (the tray's loop, or a second launch) waits for it. Each attempt runs on yet
// another thread so the window keeps repainting during the agent's answer (up to 30 s). The
// window follows the message font, the monitor's DPI and text-size changes.
#pragma once

#include <functional>
#include <string>

#include "base/result.h"
#include "tray/pair_submit.h"

namespace vorel {

inline constexpr char kPairWindowClass[] = "VorelPairDialog";

// One attempt with the code as typed; runs away from the window's thread.
using PairSubmit = std::function<PairAttempt(const std::string& typed)>;

struct PairWindowSettings {
  std::string websiteHost;
  // Opens the get-the-app page.
  std::function<Error(const std::string& url)> openBrowser;
  // The outcome's box once the window is closed: (text, warning).
  std::function<void(const std::string&, bool)> notify;
};

// How the window ended. `finished`: closed with a result (as opposed to cancelled); `created`:
// the window was made at all.
struct PairDialogResult {
  std::string Message;
  bool OK = false;
  PairNext Next = PairNext::kClose;
  bool finished = false;
  bool created = false;
};

// Shows the window and returns when it closes.
PairDialogResult askPairCode(PairSubmit submit, const PairWindowSettings& settings);
// Brings an open pairing window of this desktop (of any process) to the front; false when none.
bool raiseOpenPairDialog();
// The open window raised, or a new one asked; its outcome shown, and `refreshNow` after a
// success so the menu changes at once. False only when no window could be made.
bool pairInteractive(const PairSubmit& submit, const PairWindowSettings& settings,
                     const std::function<void()>& refreshNow);
// Attempts through `pairer` (kept by the caller), each on an io_context of its own; a failed one
// is logged with what the window does next.
PairSubmit pairSubmitter(Pairer& pairer);

}  // namespace vorel
