/*
 * Answers requests for the update manifest and turns the control interface's JSON into the setting
 * that decides the answer. isManifestRequest is the gate: handleManifest checks neither path nor
 * host again. handleManifest writes breaches and the count to the service's store, then reads the
 * setting from that store and builds the response from it, so a breach is recorded but does not
 * change the answer. A stall is only handed back, since waiting here would hold up the thread that
 * runs the sessions.
 */
#include "devservice/packages.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <cmath>
#include <map>

#include "base/crypto.h"
#include "base/log.h"
#include "base/text.h"

namespace vorel::devservice {
namespace {

using nlohmann::json;

constexpr char kManifestPath[] = "/latest.json";
constexpr char kManifestRoute[] = "GET /latest.json";
// A manifest request is answered well within the agent's 20 s; longer stalls are a typo.
constexpr double kMaxManifestStallSeconds = 60;
constexpr size_t kMaxVersionLength = 64;

// Both directions of the name mapping use this one map. parseManifestSetting compares iterators
// from separate calls, which is valid only because each call returns the same static object.
const std::map<std::string, ManifestKind>& kindNames() {
  static const std::map<std::string, ManifestKind> names = {
      {"none", ManifestKind::kNone},
      {"newer", ManifestKind::kNewer},
      {"bad_hash", ManifestKind::kBadHash},
      {"foreign_host", ManifestKind::kForeignHost},
      {"garbage", ManifestKind::kGarbage},
  };
  return names;
}

std::string kindName(ManifestKind kind) {
  for (const auto& [name, k] : kindNames()) {
    if (k == kind) return name;
  }
  return "?";
}

// Changes ASCII letters only, whatever the locale; digits stay, so "a3f0" becomes "A3F0".
std::string upperCase(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

// Hashing the name instead of a file means no installer has to exist, and a test can compute the
// same digest.
json entry(const std::string& version, const std::string& host, const std::string& file) {
  return {{"version", version}, {"url", "https://" + host + "/" + file}, {"sha256", sha256Hex(file)}};
}

}  // namespace

bool isManifestRequest(const HttpRequest& request, const Catalog& catalog) {
  // The empty check matters: a request without a Host header reads as "", which would otherwise
  // equal an unset package host.
  if (request.path() != kManifestPath || catalog.packageHost.empty()) return false;
  const std::string host = request.header("Host");
  return toLower(host.substr(0, host.find(':'))) == toLower(catalog.packageHost);
}

std::vector<std::string> manifestBreaches(const HttpRequest& request) {
  std::vector<std::string> out;
  auto add = [&](const std::string& what) { out.push_back(std::string(kManifestRoute) + ": " + what); };
  if (request.method != "GET") add(fmt::format("method {}, want GET", quote(request.method)));
  if (request.target.find('?') != std::string::npos) add("unexpected query string");
  if (!request.body.empty()) add("unexpected body");
  for (const char* name : {"Authorization", "X-Vorel-Device", "Content-Type"}) {
    if (!request.header(name).empty()) add(fmt::format("unexpected header {}", name));
  }
  return out;
}

HttpResponse manifestResponse(const ManifestSetting& setting, const std::string& packageHost) {
  const std::string& v = setting.version;
  switch (setting.kind) {
    case ManifestKind::kNone:
      return reasonResponse(404, "not_found");
    case ManifestKind::kGarbage:
      return HttpResponse{.status = 200, .headers = {{"Content-Type", "application/json"}},
                          .body = "<html><body>upstream connect error</body></html>\n"};
    // bad_hash and foreign_host each change one field of the Windows entry below; the Linux entry
    // is the same for all three.
    case ManifestKind::kNewer:
    case ManifestKind::kBadHash:
    case ManifestKind::kForeignHost:
      break;
  }
  json windows = entry(v, packageHost, "vorel-" + v + "-x64.msi");
  if (setting.kind == ManifestKind::kBadHash) windows["sha256"] = upperCase(windows["sha256"].get<std::string>());
  if (setting.kind == ManifestKind::kForeignHost) windows["url"] = "https://" + std::string(kForeignPackageHost) + "/vorel-" + v + "-x64.msi";
  return jsonResponse(200, {{"linux", entry(v, packageHost, "vorel-" + v + "-amd64.deb")}, {"windows", windows}});
}

ManifestOutcome handleManifest(const HttpRequest& request, Service& service) {
  std::vector<std::string> breaches = manifestBreaches(request);
  for (const std::string& b : breaches) logf("[devservice] contract breach: {}", b);
  service.store.recordBreaches(breaches);
  service.store.countManifest();
  const ManifestSetting setting = service.store.manifest();
  return {manifestResponse(setting, service.catalog.packageHost), setting.stall, "manifest " + kindName(setting.kind)};
}

// Keys are looked up by name, so null is treated as left out and unknown keys are ignored.
Result<ManifestSetting> parseManifestSetting(const json& body) {
  ManifestSetting s;
  if (auto it = body.find("manifest"); it != body.end() && !it->is_null()) {
    // A value that is not a string becomes end(), so 1 and "newest" get the same error.
    auto kind = it->is_string() ? kindNames().find(it->get<std::string>()) : kindNames().end();
    if (kind == kindNames().end()) return makeError("manifest: want none, newer, bad_hash, foreign_host or garbage");
    s.kind = kind->second;
  }
  if (auto it = body.find("version"); it != body.end() && !it->is_null()) {
    // The type is tested first because get<std::string>() throws on a number such as 1.2.
    if (!it->is_string() || it->get<std::string>().empty() || it->get<std::string>().size() > kMaxVersionLength) {
      return errorf("version: want a string of 1 to {} characters", kMaxVersionLength);
    }
    s.version = it->get<std::string>();
  }
  if (auto it = body.find("stall_seconds"); it != body.end() && !it->is_null()) {
    if (!it->is_number() || it->get<double>() < 0 || it->get<double>() > kMaxManifestStallSeconds) {
      return makeError("stall_seconds: want a number from 0 to 60");
    }
    // Rounded to whole milliseconds: 2.5 becomes 2500 ms, 0.0004 becomes 0.
    s.stall = std::chrono::milliseconds(std::llround(it->get<double>() * 1000));
  }
  return s;
}

}  // namespace vorel::devservice
