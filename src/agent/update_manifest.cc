// Update checks: the manifest, versions, installer addresses and the offer they make. Pure, so that
// the fuzz target can read manifests without the Daemon around it.
#include <algorithm>
#include <nlohmann/json.hpp>

#include "agent/update.h"
#include "base/json_depth.h"
#include "base/text.h"

namespace vorel {
namespace {

constexpr size_t kMaxVersionLength = 32;
constexpr size_t kMaxComponentDigits = 9;  // so that every component fits in 32 bits as well
constexpr size_t kMaxInstallerURLLength = 2048;
constexpr size_t kSha256HexLength = 64;
// The manifest nests two levels. Deeper input is refused as it is read, before 64 KiB of brackets
// are built into some megabytes of JSON values only to be refused.
constexpr int kMaxManifestDepth = 32;

bool asciiDigit(char c) { return c >= '0' && c <= '9'; }

// Characters an installer's path may hold: unreserved ones and the separator. Everything else,
// percent escapes included, is refused rather than interpreted.
bool installerPathChar(char c) {
  return asciiDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '.' || c == '_' ||
         c == '~' || c == '/';
}

bool lowerHex(std::string_view s, size_t length) {
  return s.size() == length &&
         std::all_of(s.begin(), s.end(), [](char c) { return asciiDigit(c) || (c >= 'a' && c <= 'f'); });
}

std::string stringField(const nlohmann::json& entry, const char* key) {
  auto it = entry.find(key);
  return it != entry.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

UpdateStatusError::UpdateStatusError(long httpStatus)
    : ErrorNode("update manifest: HTTP " + std::to_string(httpStatus)), status(httpStatus) {}

Result<UpdateManifest> decodeUpdateManifest(std::string_view body) {
  ParsedJson<nlohmann::json> parsed = parseJsonWithin(body, kMaxManifestDepth);
  if (parsed.fault == JsonFault::kTooDeep) {
    return errorf("update manifest: nested deeper than {} levels", kMaxManifestDepth);
  }
  if (parsed.fault == JsonFault::kNotJson) return makeError("update manifest: not valid JSON");
  const nlohmann::json& doc = parsed.value;
  if (!doc.is_object()) return makeError("update manifest: not a JSON object");
  UpdateManifest manifest;
  for (const auto& [platform, entry] : doc.items()) {
    if (!entry.is_object()) continue;
    manifest[platform] = UpdateManifestEntry{.version = stringField(entry, "version"),
                                             .url = stringField(entry, "url"),
                                             .sha256 = stringField(entry, "sha256")};
  }
  return manifest;
}

std::optional<std::vector<int64_t>> parseVersion(std::string_view text) {
  if (text.empty() || text.size() > kMaxVersionLength) return std::nullopt;
  std::vector<int64_t> components;
  size_t start = 0;
  for (;;) {
    const size_t dot = text.find('.', start);
    const std::string_view part =
        text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (part.empty() || part.size() > kMaxComponentDigits || !std::all_of(part.begin(), part.end(), asciiDigit)) {
      return std::nullopt;
    }
    int64_t value = 0;
    for (char c : part) value = value * 10 + (c - '0');
    components.push_back(value);
    if (dot == std::string_view::npos) return components;
    start = dot + 1;
  }
}

bool newerVersion(std::string_view running, std::string_view candidate) {
  const std::optional<std::vector<int64_t>> have = parseVersion(running);
  const std::optional<std::vector<int64_t>> offered = parseVersion(candidate);
  if (!have || !offered) return false;
  for (size_t i = 0; i < std::max(have->size(), offered->size()); ++i) {
    const int64_t a = i < have->size() ? (*have)[i] : 0;
    const int64_t b = i < offered->size() ? (*offered)[i] : 0;
    if (a != b) return b > a;
  }
  return false;
}

bool validInstallerURL(std::string_view text, std::string_view packageHost) {
  if (packageHost.empty() || text.size() > kMaxInstallerURLLength) return false;
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos || toLower(text.substr(0, colon)) != "https") return false;
  std::string_view rest = text.substr(colon + 1);
  if (!rest.starts_with("//")) return false;
  rest.remove_prefix(2);
  // The authority runs to the first slash; anything in it but the host itself (a port, a user, a
  // query, a backslash) makes it differ from the host.
  const size_t slash = rest.find('/');
  if (slash == std::string_view::npos || rest.substr(0, slash) != packageHost) return false;
  const std::string_view path = rest.substr(slash);
  if (!std::all_of(path.begin(), path.end(), installerPathChar)) return false;  // '?', '#', '%', '\' among them
  if (path.find("..") != std::string_view::npos || path.find("//") != std::string_view::npos) return false;
  // A file name, not only its extension.
  const std::string_view file = path.substr(path.rfind('/') + 1);
  return path.size() > 3 && file.size() > 4 && file.ends_with(".msi");
}

UpdateOffer updateOffer(const UpdateManifest& manifest, std::string_view platform, std::string_view running,
                        std::string_view packageHost) {
  auto it = manifest.find(platform);
  if (it == manifest.end() || !newerVersion(running, it->second.version)) return UpdateOffer{};
  UpdateOffer offer{.Version = it->second.version};
  if (platform == kInstallerPlatform && validInstallerURL(it->second.url, packageHost) &&
      lowerHex(it->second.sha256, kSha256HexLength)) {
    offer.URL = it->second.url;
    offer.SHA256 = it->second.sha256;
  }
  return offer;
}

}  // namespace vorel
