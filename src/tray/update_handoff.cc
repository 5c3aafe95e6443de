#include "tray/update_handoff.h"

#include <cctype>

#include "base/log.h"
#include "tray/tray.h"

namespace vorel {

const Error& checksumMismatchError() {
  static const Error err = makeError("the downloaded installer did not match its published checksum — nothing was run");
  return err;
}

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
  if (bytes > kInstallerLimit) return makeError("installer is larger than expected — not running it");
  if (sha256Hex.size() != published.size()) return checksumMismatchError();
  for (size_t i = 0; i < published.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(sha256Hex[i])) !=
        std::tolower(static_cast<unsigned char>(published[i]))) {
      return checksumMismatchError();
    }
  }
  return Error();
}

void showUpdateError(Tray& tray, const UpdateHandoff& h, const std::string& version, std::string text) {
  if (h.logHint) {
    if (std::string hint = h.logHint(); !hint.empty()) text += "\n\n" + hint;
  }
  tray.updateErr = text;
  tray.updateErrVersion = version;
  tray.relabelUpdate();
  tray.announce(text);
}

asio::awaitable<void> updateNow(Tray& tray, const UpdateHandoff& h, std::string version, std::string url,
                                std::string sha256) {
  if (url.empty() || sha256.empty()) {
    tray.openUpdate();
    co_return;
  }
  tray.setUpdateTitle("Downloading " + version + "…");
  tray.setUpdateEnabled(false);
  if (h.notify) {
    h.notify("Downloading Vorel " + version +
             ". When it's ready, Windows will ask for permission, and the Vorel icon next to the clock disappears "
             "briefly while it updates. Your pairing is kept.");
  }
  Result<std::string> path = co_await h.fetchInstaller(url, sha256, version);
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
  tray.clearUpdateError();
  tray.relabelUpdate();
}

}  // namespace vorel
