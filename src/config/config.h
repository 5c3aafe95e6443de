// The agent's configuration and the small state files beside it in the data folder.
//
// Config is the record written by pairing ("voreld.json"): who this computer is to the filtering
// service and which plain-DNS resolvers to fall back on. Next to it live the marker files that carry
// state from one run of the agent to the next: the paused marker, the pause preferences, the
// probe-armed marker and the uninstall marker. This file owns their locations, formats and the
// rules for reading and writing them; when each one is written is the caller's business.
//
// Everything here is plain data and free functions with no shared state; the environment is read
// afresh on every path lookup. Concurrent writers are kept apart by the callers (one pairing at a
// time; the agent is the only marker writer while it runs).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/os.h"
#include "base/result.h"

namespace vorel {

// The persisted configuration. The three lists tell "never set" (nullopt, written as null) apart
// from set-and-empty (written as []). The empty initializers let a record be built with designated
// initializers naming only the fields that matter.
struct Config {
  std::string Server{};  // filtering service host, no scheme or path
  std::string UUID{};    // this computer's identity at the service
  std::string APIKey{};  // bearer credential that goes with UUID
  std::optional<std::vector<std::string>> BootstrapResolvers{};
  std::optional<std::vector<std::string>> SearchDomains{};
  std::optional<std::vector<std::string>> OriginalDNS{};  // kept as a record only; never read back

  // Pure string joins, no validation.
  std::string DoHURL() const;        // "https://" + Server + "/v1/" + UUID
  std::string APIBase() const;       // "https://" + Server
  std::string SentinelName() const;  // "is-vorel." + Server + "." (fully qualified)

  // saveTo(Path()).
  Error Save() const;
  // Creates the folder (0755), restricts it to administrators, then writes "<path>.tmp" owner-only
  // and renames it over `path`, so a reader never sees a half-written file.
  Error saveTo(const std::string& path) const;

  bool operator==(const Config&) const = default;
};

// The one place the configuration cares which system it runs on: how paths are named and joined.
inline constexpr bool kWindowsPaths = kWindowsBuild;

// `name` in the folder `dir`, and the folder a path lies in, in Windows' form (either slash splits,
// a backslash joins, "C:\" stays a root) or the POSIX one. Pure, so both forms are testable anywhere.
std::string joinFor(std::string_view dir, std::string_view name, bool windows);
std::string folderOf(std::string_view path, bool windows);

// The data folder for a `ProgramData` value ("" when unset): "<ProgramData>/Vorel"; when unset or
// empty, "C:\ProgramData\Vorel" on Windows and "/var/lib/vorel" elsewhere. Windows paths are joined
// with backslashes. Pure, so both forms are testable anywhere.
std::string dataFolderFor(std::string_view programData, bool windows);
// dataFolderFor joined with "voreld.json".
std::string configPathFor(std::string_view programData, bool windows);

// The configuration file's path for this machine, and the data folder it lies in; both read
// `ProgramData` on every call.
std::string Path();
std::string DataFolder();
// Files in the folder of Path(): ".uninstalling", "paused", "probe-armed".
std::string UninstallMarkerPath();
std::string PausedMarkerPath();
std::string ProbeArmedMarkerPath();
// What the browser policies' places held before install wrote them, for uninstall to put back.
std::string BrowserPolicyRecordPath();
// The agent's administrator token, rewritten at every start.
std::string AdminTokenPath();
// Creates the data folder that holds `path` when it is missing and restricts it to administrators,
// as every save of the configuration does.
Error prepareFolderOf(const std::string& path);

// loadFrom(Path()).
Result<Config> Load();
// Errors: the read error unchanged (isNotExist tells a missing file); "parse <path>: <decoder
// error>" wrapping the decoder's error; "<path> is incomplete — run `voreld pair` again" (wraps
// nothing) when server, uuid or api_key is empty.
Result<Config> loadFrom(const std::string& path);

// The file format on its own, for the loader, the saver and the fuzzer. encodeConfig writes all six
// keys in field order with two-space indentation, one list entry per line, HTML-safe string escapes
// and no newline after the closing brace; it never fails. decodeConfig matches each key exactly,
// else ignoring ASCII letter case, ignores unknown keys, and returns the decoder's error alone,
// without the path.
std::string encodeConfig(const Config& config);
Result<Config> decodeConfig(std::string_view data);

// --- The paused marker: exists while an untimed pause is in force. ---

inline constexpr std::string_view kPausedUnreported = "unreported";
inline constexpr std::string_view kPausedReported = "reported";
// What a marker that could not be removed is replaced by: a start reads it as no pause.
inline constexpr std::string_view kPausedEnded = "resumed";

// Files in the paused marker's folder: "pause-prefs" and "pause-owed".
std::string prefsPathFor(const std::string& pausedMarkerPath);
std::string leftoverOwedPathFor(const std::string& pausedMarkerPath);

// Replaces the marker with `content` (owner read and write only) in one write. A failure is logged
// as "[agent] paused; marker not written (<error>) — a restart would resume" and otherwise ignored:
// the pause itself goes on.
void writePausedMarker(const std::string& path, std::string_view content);

// True only for exactly the 10 bytes "unreported"; anything else counts as a delivered report.
bool pausedMarkerOwesReport(std::string_view markerBytes);

// Ends the marker's pause on disk: removes it, or, when it cannot be removed, replaces it in one
// write by kPausedEnded; a failure of both is logged (the next start would find the marker). The
// service has been told the pause ended, so a marker left in force would restart paused unreported.
void clearPausedMarker(const std::string& path);

// Whether a start finds an untimed pause in force, from the marker's bytes (absent: no marker).
// A marker that cannot be read counts as none, and so does kPausedEnded.
bool pausedMarkerInForce(const Result<std::string>& marker);

// --- Pause preferences ("pause-prefs"). ---

struct PausePrefs {
  int Minutes = 0;       // length of the last timed pause chosen: 0, 15 or 60
  bool Offered = false;  // the service last said timed pauses are available to this device

  bool operator==(const PausePrefs&) const = default;
};

// Compact JSON, each key left out when zero: {"minutes":15,"offered":true}, {}.
std::string encodePausePrefs(const PausePrefs& prefs);
// Malformed input reads as empty; minutes other than 15 and 60 are dropped.
PausePrefs decodePausePrefs(std::string_view bytes);
// A missing or unreadable file reads as empty.
PausePrefs loadPausePrefs(const std::string& path);

// --- The probe-armed marker: "v2 <identity digest> <Unix seconds>\n". ---

// Mixed into the identity digest so that a marker is tied to this marker format. Changing it makes
// every marker on disk foreign.
inline constexpr std::string_view kProbeArmedPrefix = "vorel-probe-armed-v2:";
static_assert(kProbeArmedPrefix.size() == 21, "the identity digest prefix is 21 bytes");

// SHA-256 of kProbeArmedPrefix + identity, as 64 lowercase hexadecimal characters.
std::string probeArmedID(std::string_view identity);
// "v2 <probeArmedID(identity)> <hit in Unix seconds>", without the newline the writer adds.
std::string probeArmedToken(std::string_view identity, WallTime hit);
// The hit time of a marker of this identity; nullopt for anything else (wrong field count, version
// or digest, or a time that is not a decimal count of seconds greater than zero).
std::optional<WallTime> probeArmedLastHit(std::string_view markerBytes, std::string_view identity);

}  // namespace vorel
