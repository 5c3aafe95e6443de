/*
 * Downloads an installer, checks it against the published SHA-256 and hands it to Windows, keeping
 * the tray's menu and the user informed. fetchInstaller returns a path only after the address,
 * each redirect, the size and the checksum have passed. updateNow works through the hooks in
 * UpdateHandoff and launches only when its fetch hook returned a path. Failures end in
 * showUpdateError, which stores the text and version on the tray so that the menu can offer a
 * retry.
 */
#include "tray/update_handoff.h"

#include <cctype>
#include <filesystem>
#include <fstream>

#include "base/crypto.h"
#include "base/log.h"
#include "tray/user_files.h"
#include "tray/tray.h"

namespace vorel {

// One shared error, so that updateNow can recognise a mismatch with is() and choose its own
// wording for it.
const Error& checksumMismatchError() {
  static const Error err = makeError("the downloaded installer did not match its published checksum — nothing was run");
  return err;
}

// The result becomes part of a file name, so only digits and dots get through: "v0.3.0-rc1" gives
// "0.3.01", while "" and ".." hold no digit and give "new".
std::string sanitizeVersion(std::string_view version) {
  std::string out;
  bool digit = false;
  for (char c : version) {
    if (c >= '0' && c <= '9') {
      out += c;
      digit = true;
    } else if (c == '.') {
      out += c;
    }
  }
  return digit ? out : "new";
}

std::string installerPath(std::string_view dir, std::string_view version) {
  std::string path(dir);
  // Either kind of slash at the end is accepted. An empty folder gets none, which leaves a
  // relative name.
  if (!path.empty() && path.back() != '/' && path.back() != '\\') path += '/';
  return path + "vorel-" + sanitizeVersion(version) + "-x64.msi";
}

namespace {
// The host of an absolute address, with its port when it has one.
std::string_view hostOf(std::string_view url) {
  const size_t scheme = url.find("://");
  std::string_view rest = scheme == std::string_view::npos ? url : url.substr(scheme + 3);
  return rest.substr(0, rest.find_first_of("/?#"));
}
}  // namespace

// The prefix is compared first, so a target elsewhere is reported as such even when the count is
// used up. A count of 4 still passes, 5 does not.
Error redirectVerdict(std::string_view target, int requestsSoFar, std::string_view prefix) {
  if (!target.starts_with(prefix)) {
    return errorf("refusing a redirect to {}: installers come from {} only", hostOf(target), prefix);
  }
  if (requestsSoFar >= 5) return makeError("too many redirects fetching the installer");
  return Error();
}

Error installerAddressVerdict(std::string_view url, std::string_view prefix) {
  if (!url.starts_with(prefix)) return makeError("refusing an installer from an unexpected host");
  return Error();
}

Error verifyInstaller(uint64_t bytes, std::string_view sha256Hex, std::string_view published) {
  // Size comes first, because an oversized download is cut short and its digest covers only part
  // of it.
  if (bytes > kInstallerLimit) return makeError("installer is larger than expected — not running it");
  // Equal lengths keep the index below valid for both texts.
  if (sha256Hex.size() != published.size()) return checksumMismatchError();
  for (size_t i = 0; i < published.size(); ++i) {
    // Upper and lower case hex digits count as equal. The casts matter because tolower is
    // undefined for negative char values.
    if (std::tolower(static_cast<unsigned char>(sha256Hex[i])) !=
        std::tolower(static_cast<unsigned char>(published[i]))) {
      return checksumMismatchError();
    }
  }
  return Error();
}

// The strings are taken by value, so they live in the coroutine across its waits. `source` is a
// reference and must outlive the download.
asio::awaitable<Result<std::string>> fetchInstaller(InstallerSource& source, std::string dir, std::string prefix,
                                                    std::string url, std::string sha256, std::string version) {
  namespace fs = std::filesystem;
  if (Error err = installerAddressVerdict(url, prefix)) co_return err;
  if (Error err = makeUserFolder(dir)) co_return err;
  const std::string path = installerPath(dir, version);

  // Holds its own copy of the prefix, as the callable is moved into the source.
  std::function<Error(std::string_view, int)> allow = [prefix](std::string_view target, int requestsSoFar) {
    return redirectVerdict(target, requestsSoFar, prefix);
  };
  Result<InstallerSource::Response> response = co_await source.get(url, std::move(allow));
  if (!response) co_return response.error();
  // Checked before the file is opened, so a failed request does not overwrite an earlier download.
  if (response->status != 200) co_return errorf("download failed: HTTP {}", response->status);

  // Whatever goes wrong from here, no file that failed a check stays behind.
  auto discard = [&path](Error err) -> Result<std::string> {
    std::error_code ignored;
    fs::remove(path, ignored);
    return err;
  };
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) co_return errorf("{}: cannot create the file", path);
  // Done while the file is still empty, before any of the installer is in it.
  keepToUser(path);
  Sha256 digest;
  uint64_t written = 0;
  for (;;) {
    Result<std::string> piece = co_await response->next();
    if (!piece) {
      // Closed before discard, since Windows would not delete an open file.
      out.close();
      co_return discard(piece.error());
    }
    // An empty piece marks the end of the body.
    if (piece->empty()) break;
    // Past the limit by a byte is enough to refuse; nothing more is read.
    const uint64_t room = kInstallerLimit + 1 - written;
    std::string_view take(*piece);
    if (take.size() > room) take = take.substr(0, room);
    out.write(take.data(), static_cast<std::streamsize>(take.size()));
    digest.update(take);
    written += take.size();
    if (written > kInstallerLimit) break;
  }
  // Closing flushes the last bytes, so a late write failure shows in the check that follows.
  out.close();
  if (!out) co_return discard(errorf("{}: write failed", path));
  if (Error err = verifyInstaller(written, digest.hexDigest(), sha256)) co_return discard(err);
  co_return path;
}

void showUpdateError(Tray& tray, const UpdateHandoff& h, const std::string& version, std::string text) {
  if (h.logHint) {
    if (std::string hint = h.logHint(); !hint.empty()) text += "\n\n" + hint;
  }
  // Stored before the relabel, because the item's title depends on both.
  tray.updateErr = text;
  tray.updateErrVersion = version;
  tray.relabelUpdate();
  tray.announce(text);
}

// `tray` and `h` are references and must outlive the whole download; the strings are copies.
asio::awaitable<void> updateNow(Tray& tray, const UpdateHandoff& h, std::string version, std::string url,
                                std::string sha256) {
  // Without an address or a checksum nothing could be fetched or verified, so the user is sent to
  // openUpdate instead.
  if (url.empty() || sha256.empty()) {
    tray.openUpdate();
    co_return;
  }
  tray.setUpdateTitle("Downloading " + version + "…");
  // Keeps a second click from starting another download meanwhile.
  tray.setUpdateEnabled(false);
  if (h.notify) {
    h.notify("Downloading Vorel " + version +
             ". When it's ready, Windows will ask for permission, and the Vorel icon next to the clock disappears "
             "briefly while it updates. Your pairing is kept.");
  }
  Result<std::string> path = co_await h.fetchInstaller(url, sha256, version);
  // Restored before the outcome is looked at, so each failure below leaves an item that can be
  // clicked again.
  tray.setUpdateEnabled(true);
  tray.setUpdateTitle("Update to " + version + "…");
  const std::string getIt = " You can get it from " + h.websiteHost + "/windows instead.";
  if (!path) {
    logf("[tray] update {} download failed: {}", version, path.error());
    showUpdateError(tray, h, version,
                    path.error().is(checksumMismatchError())
                        ? "The downloaded update didn't match the one Vorel published, so it was not installed." + getIt
                        : "Couldn't download the update." + getIt);
    co_return;
  }
  logf("[tray] update {} verified at {} — handing to Windows", version, *path);
  if (Error err = h.launchInstaller(*path)) {
    logf("[tray] update {} could not launch installer: {}", version, err);
    showUpdateError(tray, h, version, "The update was downloaded but couldn't be started." + getIt);
    co_return;
  }
  logf("[tray] update {} handed to Windows; awaiting UAC", version);
  // Cleared before the relabel, so that the title drops its failure wording.
  tray.clearUpdateError();
  tray.relabelUpdate();
}

}  // namespace vorel
