// Fuzzes the update manifest ("/latest.json" on the package host) and the offer made from it. An
// offer may only name a version newer than the running one, and an installer address and hash only
// together and only in the strict form the package host serves; each version read must read the
// same from its plain dotted form. The same bytes are also tried as a version and as an address.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "agent/update.h"
#include "base/build_config.h"
#include "fuzz_check.h"

namespace {

using namespace vorel;
using fuzz::require;

constexpr std::string_view kRunning = "0.2.17";

bool lowerHex64(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

void checkVersion(std::string_view text) {
  std::optional<std::vector<int64_t>> parts = parseVersion(text);
  if (!parts) {
    require(!newerVersion(kRunning, text) && !newerVersion(text, kRunning));
    return;
  }
  require(!parts->empty() && text.size() <= 32);
  std::string plain;
  for (int64_t part : *parts) {
    require(part >= 0 && part <= 999999999);
    if (!plain.empty()) plain += '.';
    plain += std::to_string(part);
  }
  require(parseVersion(plain) == parts);
  require(!newerVersion(text, plain) && !newerVersion(plain, text) && !newerVersion(text, text));
  require(!(newerVersion(kRunning, text) && newerVersion(text, kRunning)));
}

void checkInstallerURL(std::string_view url) {
  if (!validInstallerURL(url)) return;
  const std::string host = "//" + std::string(build::kPackageHost) + "/";
  require(url.size() > 6 && url[5] == ':' && url.substr(6, host.size()) == host);
  require(url.ends_with(".msi") && url.find_first_of("?#%\\@") == std::string_view::npos);
  require(url.find("..") == std::string_view::npos);
}

void checkOffer(const UpdateManifest& manifest, std::string_view platform) {
  UpdateOffer offer = updateOffer(manifest, platform, kRunning);
  if (offer.Version.empty()) {
    require(offer.URL.empty() && offer.SHA256.empty());
    return;
  }
  auto entry = manifest.find(platform);
  require(entry != manifest.end() && entry->second.version == offer.Version);
  require(newerVersion(kRunning, offer.Version));
  require(offer.URL.empty() == offer.SHA256.empty());
  if (!offer.URL.empty()) {
    require(platform == kInstallerPlatform);
    require(validInstallerURL(offer.URL) && lowerHex64(offer.SHA256));
    checkInstallerURL(offer.URL);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::asText(data, size);
  checkVersion(text);
  checkInstallerURL(text);
  Result<UpdateManifest> manifest = decodeUpdateManifest(text);
  if (!manifest) return 0;
  for (const auto& [platform, entry] : *manifest) {
    checkVersion(entry.version);
    checkInstallerURL(entry.url);
    checkOffer(*manifest, platform);
  }
  checkOffer(*manifest, kInstallerPlatform);
  return 0;
}
