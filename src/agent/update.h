// Update checks: the agent learns of newer releases by itself and shows what it found in its status
// record. It never downloads or installs anything; the installer's address and hash are published
// only when they are exactly of the form the package host serves, so that nothing reading the status
// record is ever pointed anywhere else.
//
// The package host publishes "/latest.json": a JSON object whose keys are platform names and whose
// values are {"version": "1.2.3", "url": "https://<package host>/….msi", "sha256": "<64 hex>"}.
// Only the "windows" entry leads to an installer address; the other platforms' entries are read
// for their version at most.
//
// This header holds the pure parts (versions, installer addresses, the manifest, the schedule's
// delays); the Daemon's check loop is in update.cc beside them.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/build_config.h"
#include "base/result.h"

namespace vorel {

namespace net {
class HttpClient;
struct HttpSettings;
}

// The version of a developer's build, which never checks for updates.
inline constexpr char kDevVersion[] = "dev";
// This build's version, or kDevVersion when it has none.
std::string runningVersion();

// The largest manifest read; a longer body fails the check rather than being cut and half read.
inline constexpr size_t kUpdateManifestLimit = 65536;
// The platform whose entry carries an installer address.
inline constexpr char kInstallerPlatform[] = "windows";

// What the status record shows: a newer version, and its installer's address and SHA-256 only when
// both passed their checks (else both empty).
struct UpdateOffer {
  std::string Version;
  std::string URL;
  std::string SHA256;

  bool operator==(const UpdateOffer&) const = default;
};

struct UpdateManifestEntry {
  // Each empty when the manifest's value is missing or not a string.
  std::string version, url, sha256;

  bool operator==(const UpdateManifestEntry&) const = default;
};
using UpdateManifest = std::map<std::string, UpdateManifestEntry, std::less<>>;

// "update manifest: HTTP <status>": the package host answered, but not with the manifest.
class UpdateStatusError : public ErrorNode {
 public:
  explicit UpdateStatusError(long httpStatus);
  long status;
};

// The manifest from the whole body. Only the shape of the top (one JSON object, nested no deeper
// than 32 levels) can fail it: an entry that is not an object is left out, and a field that is not
// a string reads as empty, so that a platform added to the manifest later in another shape never
// breaks an older agent.
Result<UpdateManifest> decodeUpdateManifest(std::string_view body);

// A version is 1 to 32 characters: decimal components of 1 to 9 digits each, separated by single
// dots ("0.2.17", "3"). Anything else (a "v" in front, "-rc1", an empty component) is not one.
std::optional<std::vector<int64_t>> parseVersion(std::string_view text);

// True when `candidate` is a later version than `running`: compared component by component from
// the left, a missing component counting as 0 (1.2 is 1.2.0). False when either is not a version.
bool newerVersion(std::string_view running, std::string_view candidate);

// True only for "https://<packageHost>/<path>.msi" in a strict form: the scheme https (in any case),
// the host exactly `packageHost` (no port, no user, no trailing dot, no other spelling), a path of
// letters, digits and "-._~/" only (no "..", no percent escapes, no backslash) ending in ".msi", and
// no query or fragment, not even an empty one.
bool validInstallerURL(std::string_view text, std::string_view packageHost = build::kPackageHost);

// What `manifest` offers a computer running `running`, from its entry for `platform`: nothing when
// there is no entry or it is not newer; otherwise its version, with the address and hash only for
// the installer platform and only when both pass their checks.
UpdateOffer updateOffer(const UpdateManifest& manifest, std::string_view platform, std::string_view running,
                        std::string_view packageHost = build::kPackageHost);

// When the checks run. Each wait is a fixed delay plus a random extra below a bound, so that
// computers that started together do not all ask at the same moment.
struct UpdateTiming {
  std::chrono::milliseconds first{std::chrono::seconds(180)};  // after start
  std::chrono::milliseconds firstExtra{std::chrono::seconds(600)};
  std::chrono::milliseconds every{std::chrono::hours(24)};  // after a check that got the manifest
  std::chrono::milliseconds everyExtra{std::chrono::hours(2)};
  // After a failed check: `retry` doubled for each earlier failure in a row, at most `retryCap`,
  // plus an extra below half of that.
  std::chrono::milliseconds retry{std::chrono::minutes(15)};
  std::chrono::milliseconds retryCap{std::chrono::hours(24)};
};

// The delay after a failed check, before its extra, when `earlierFailures` checks in a row failed
// before it.
std::chrono::milliseconds failedCheckDelay(const UpdateTiming& timing, int earlierFailures);

// The manifest's HTTP client: host names through the bootstrap resolvers (never the system's, which
// on a paired computer is this agent), 20 s for the whole exchange.
// The HTTP settings of an update check (a longer limit than the service's exchanges).
net::HttpSettings updateHttpSettings();
std::shared_ptr<net::HttpClient> updateTransport(const std::vector<std::string>& bootstrapResolvers);

}  // namespace vorel
