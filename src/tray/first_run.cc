/*
 * Offers pairing once on a user's first start and remembers it in a marker file. FirstRun is
 * called with status reads and ignores failed ones; the first good read settles the matter for the
 * process, and the marker is written only after something was shown.
 */
#include "tray/first_run.h"

#include <filesystem>
#include <fstream>
#include <ostream>
#include <system_error>

#include "base/log.h"
#include "tray/user_files.h"

namespace vorel {

namespace fs = std::filesystem;

Result<std::string> firstRunMarker(std::string_view localAppData) {
  if (localAppData.empty()) return makeError("LOCALAPPDATA is not set");
  return (fs::path(localAppData) / "Vorel" / "first-run-done").string();
}

bool markerExists(const std::string& path) {
  std::error_code ec;
  const fs::file_status st = fs::status(path, ec);
  return st.type() != fs::file_type::not_found;
}

Error writeFirstRunMarker(const std::string& path) {
  const fs::path marker(path);
  if (Error err = makeUserFolder(marker.parent_path())) return err;
  // Through a temporary file renamed into place, so a crash never leaves half a marker.
  const fs::path tmp = marker.string() + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << "shown\n";
    // Flushing first makes a failed write show in the stream's state. The scope then closes the
    // file before the rename.
    out.flush();
    if (!out) return errorf("{}: write failed", tmp.string());
  }
  // Done before the rename, so the marker does not appear under its final name with wider access.
  keepToUser(tmp);
  std::error_code ec;
  fs::rename(tmp, marker, ec);
  if (ec) {
    // A separate code, so that the cleanup does not overwrite the rename's error.
    std::error_code ignored;
    fs::remove(tmp, ignored);
    return errorf("{}: {}", path, ec.message());
  }
  return Error();
}

void FirstRun::operator()(const Result<Status>& read) {
  // The decision waits for the first poll that reaches the agent.
  if (decided_ || !read) return;
  // Set before the outcome is known: a failure below is not retried in this process.
  decided_ = true;
  Result<std::string> path = marker ? marker() : makeError("no marker location");
  if (!path) {
    logf("[tray] first run: no marker location ({}) — not opening the pairing surface", path.error());
    return;
  }
  if (exists(*path) || read->Paired || read->Disowned) return;
  logLine("[tray] first run: this computer isn't paired yet — opening the pairing surface once");
  if (!open || !open()) {
    logLine("[tray] first run: nothing could be shown — the next login tries again");
    return;
  }
  if (Error err = write(*path)) logf("[tray] first run: couldn't write {}: {}", *path, err);
}

int hasHostExit(const Result<bool>& probe, std::ostream& err) {
  if (probe && *probe) return 0;
  err << "vorel-tray: no notification-area host on this desktop ("
      << (probe ? std::string("none is registered") : probe.error().text()) << ")\n";
  return 1;
}

}  // namespace vorel
