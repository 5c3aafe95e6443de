// Fuzzes what the agent reads back from its data folder, each reader given the same bytes: the
// configuration file ("voreld.json"), the pause preferences ("pause-prefs"), the probe-armed marker
// and the paused marker. A configuration that decodes must encode to a file that decodes to the
// same record and encodes to the same bytes again; pause preferences likewise; a probe-armed
// marker that is recognised must give a time its own writer writes back the same.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "config/config.h"
#include "fuzz_check.h"

namespace {

using namespace vorel;
using fuzz::require;

// The device identity the probe-armed markers this target starts from name: a marker written for it
// is recognised, one for any other device is foreign.
constexpr std::string_view kIdentity = "3f0c1a52-8d3e-4b7a-9c61-2e5d7f8a9b10";

void checkConfig(std::string_view text) {
  if (auto encoded = fuzz::checkRoundTrip<Config>(text, decodeConfig, encodeConfig)) {
    require(encoded->starts_with("{\n  \"server\": ") && encoded->ends_with("\n}"));
  }
}

void checkPausePrefs(std::string_view text) {
  PausePrefs prefs = decodePausePrefs(text);
  require(prefs.Minutes == 0 || prefs.Minutes == 15 || prefs.Minutes == 60);
  require(decodePausePrefs(encodePausePrefs(prefs)) == prefs);
}

void checkProbeArmed(std::string_view text) {
  std::optional<WallTime> hit = probeArmedLastHit(text, kIdentity);
  if (!hit) return;
  require(hit->time_since_epoch().count() > 0);
  require(probeArmedLastHit(probeArmedToken(kIdentity, *hit) + "\n", kIdentity) == hit);
  // Tied to its identity: the same marker is foreign to any other.
  require(!probeArmedLastHit(text, "another identity"));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::asText(data, size);
  checkConfig(text);
  checkPausePrefs(text);
  checkProbeArmed(text);
  require(pausedMarkerOwesReport(text) == (text == "unreported"));
  return 0;
}
