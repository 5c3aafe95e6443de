// The tray's side of an update: the menu item's titles through a download, the rules an installer
// download must keep (only from the package host, at most 4 redirects, at most 64 MiB, the
// published SHA-256), and the messages when any of it fails. The transfer itself and the launch of
// the installer are handed in, so the rules are tested without a network or Windows.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/asio.h"
#include "base/result.h"

namespace vorel {

class Tray;

inline constexpr uint64_t kInstallerLimit = 67108864;  // 64 MiB; exactly this much is accepted

// "the downloaded installer did not match its published checksum — nothing was run"
const Error& checksumMismatchError();

// Digits and dots of the version; "new" when no digit is left. "V1.4.2-rc1" → "1.4.21".
std::string sanitizeVersion(std::string_view version);
// "vorel-<version>-x64.msi" in `dir`.
std::string installerPath(std::string_view dir, std::string_view version);

// Whether a download may follow a redirect to `target` after `requestsSoFar` requests: only within
// `prefix` ("https://<package host>/"), and only while fewer than 5 requests were made.
Error redirectVerdict(std::string_view target, int requestsSoFar, std::string_view prefix);
// The installer address must begin with `prefix`, byte for byte.
Error installerAddressVerdict(std::string_view url, std::string_view prefix);
// The bytes received, checked against the limit and the published hash (hex, either case); the
// caller deletes the file whenever this fails.
Error verifyInstaller(uint64_t bytes, std::string_view sha256Hex, std::string_view published);

// One HTTPS GET of an installer, as the system's transport makes it. Before following a redirect it
// asks `allow` with the target and the number of requests made so far; a refusal ends the GET with
// that error.
class InstallerSource {
 public:
  virtual ~InstallerSource() = default;
  struct Response {
    int status = 0;
    // The body's next piece; "" once it has all come.
    std::function<asio::awaitable<Result<std::string>>()> next;
  };
  virtual asio::awaitable<Result<Response>> get(std::string url, std::function<Error(std::string_view, int)> allow) = 0;
};

// Downloads the installer into `dir` (made, mode 0700) as "vorel-<version>-x64.msi" (mode 0600)
// and returns its path once it passed every check; on any failure the file is deleted and the
// reason returned. `prefix` is "https://<package host>/".
asio::awaitable<Result<std::string>> fetchInstaller(InstallerSource& source, std::string dir, std::string prefix,
                                                    std::string url, std::string sha256, std::string version);

struct UpdateHandoff {
  std::string websiteHost;
  // Downloads and verifies the installer; the path of the verified file.
  std::function<asio::awaitable<Result<std::string>>(std::string url, std::string sha256, std::string version)>
      fetchInstaller;
  std::function<Error(const std::string& path)> launchInstaller;
  // The non-modal "Downloading…" notice; it must not wait for the user.
  std::function<void(const std::string& text)> notify;
  // "If you contact support, mention this file: …", or "".
  std::function<std::string()> logHint;
};

// The click on the update item, run on the tray's loop.
asio::awaitable<void> updateNow(Tray& tray, const UpdateHandoff& h, std::string version, std::string url,
                                std::string sha256);
// The failure shown in a warning box and kept for the item's title until the offer changes.
void showUpdateError(Tray& tray, const UpdateHandoff& h, const std::string& version, std::string text);

}  // namespace vorel
