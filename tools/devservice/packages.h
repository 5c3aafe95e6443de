// The package host: "/latest.json", the manifest the agent's update checks read, answered on the
// service port for requests addressed to the package host's name (the TLS front carries both names
// to the same backend). What it holds is chosen through the control interface (ManifestSetting);
// by default nothing is published and the answer is 404.
//
// The manifest request is checked like the service's routes: the agent must send a plain GET with
// nothing of its own (no device header, no key), and each way it departs is recorded as a breach of
// "GET /latest.json".
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/result.h"
#include "devservice/http.h"
#include "devservice/service.h"
#include "devservice/store.h"

namespace vorel::devservice {

// The host the installers of a manifest that names another one are said to be on.
inline constexpr char kForeignPackageHost[] = "downloads.elsewhere.example";

// True for "/latest.json" (any method, any query) whose Host, without a port and in any case, is
// the catalog's package host.
bool isManifestRequest(const HttpRequest& request, const Catalog& catalog);

// The breaches of a manifest request: a method other than GET, a query string, a body, the
// agent's own headers.
std::vector<std::string> manifestBreaches(const HttpRequest& request);

// The manifest `setting` describes, for installers on `packageHost`:
//   {"linux":   {"version", "url": "https://<host>/vorel-<v>-amd64.deb", "sha256"},
//    "windows": {"version", "url": "https://<host>/vorel-<v>-x64.msi",   "sha256"}}
// with each sha256 that of the file name; 404 for none, a 200 that is not JSON for garbage.
HttpResponse manifestResponse(const ManifestSetting& setting, const std::string& packageHost);

struct ManifestOutcome {
  HttpResponse response;
  std::chrono::milliseconds stall{0};  // the caller waits this long before answering
  std::string note;                    // for the request's log line
};

// Checks (recording breaches), counts and answers one manifest request.
ManifestOutcome handleManifest(const HttpRequest& request, Service& service);

// {"manifest": "none" | "newer" | "bad_hash" | "foreign_host" | "garbage", "version": "1.0.0",
//  "stall_seconds": 0}, every key optional (left out: the default); an error names the first bad key.
Result<ManifestSetting> parseManifestSetting(const nlohmann::json& body);

}  // namespace vorel::devservice
