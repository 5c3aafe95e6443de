// The parts of the Windows tray that need no Win32 call: the second launch's choice and the
// pairing attempts run away from the window.
#include <exception>
#include <optional>

#include "base/log.h"
#include "local/local_client.h"
#include "tray/win/pair_window.h"
#include "tray/win/tray_win.h"

namespace vorel {

void secondLaunch(const Result<Status>& read, const std::function<bool()>& pairInteractive,
                  const std::function<Error(const std::string&)>& openBrowser) {
  if (read && !read->Paired && !read->Disowned) {
    logLine("[tray] another vorel-tray is already running — not paired, opening the pairing surface");
    if (pairInteractive && pairInteractive()) return;
    // No pairing window could be made: the page all the same, without a second line about it.
  } else {
    logLine("[tray] another vorel-tray is already running — opening the status page");
  }
  if (Error err = openBrowser(kLocalBase)) logf("[tray] couldn't open a browser at {}: {}", kLocalBase, err);
}

PairSubmit pairSubmitter(Pairer& pairer) {
  return [&pairer](const std::string& typed) {
    // The tray's own loop waits for the window, so the attempt turns a loop of its own.
    asio::io_context io;
    std::optional<PairAttempt> answer;
    asio::co_spawn(io, submitPairCode(pairer, typed), [&](std::exception_ptr e, PairAttempt a) {
      if (!e) answer = std::move(a);
    });
    io.run();
    PairAttempt result = answer.value_or(PairAttempt{.Message = "Pairing failed unexpectedly.", .OK = false});
    if (!result.OK) logf("[tray] pairing attempt failed (next: {}): {}", pairNextText(result.Next), result.Message);
    return result;
  };
}

}  // namespace vorel
