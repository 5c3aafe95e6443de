// The tray's edges of life that need no GUI: the once-per-user offer to pair on the first start
// (remembered by a marker file), and the answer to "--has-host".
#pragma once

#include <functional>
#include <iosfwd>
#include <string>
#include <string_view>

#include "base/result.h"
#include "local/records.h"

namespace vorel {

// "<localAppData>/Vorel/first-run-done"; an error when the folder is not known.
Result<std::string> firstRunMarker(std::string_view localAppData);
// Anything but a clear "no such file" counts as present (an unreadable marker is not a first run).
bool markerExists(const std::string& path);
// "shown\n", mode 0600, in a folder made with mode 0700; written whole or not at all.
Error writeFirstRunMarker(const std::string& path);

// The first-run decision, taken once per process at the first status read that reaches the agent.
class FirstRun {
 public:
  std::function<Result<std::string>()> marker;
  std::function<bool(const std::string&)> exists = markerExists;
  std::function<Error(const std::string&)> write = writeFirstRunMarker;
  // Shows the pairing window or the page; false when nothing could be shown.
  std::function<bool()> open;

  void operator()(const Result<Status>& read);
  bool decided() const { return decided_; }

 private:
  bool decided_ = false;
};

// The exit status of "--has-host": 0 when a notification-area host answered yes; else 1, with one
// line on `err` saying why.
int hasHostExit(const Result<bool>& probe, std::ostream& err);

}  // namespace vorel
