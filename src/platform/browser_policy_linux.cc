// Browser policies on Linux: JSON files under /etc. The Chromium family reads every file of its
// "managed" folder, so ours is a file of its own beside an administrator's; Firefox reads one
// policies.json, so ours is a key merged into it. The folders are written for every browser, not
// only those installed: a browser installed later finds its policy waiting.
#include <sys/stat.h>

#include <filesystem>
#include <system_error>

#include "base/files.h"
#include "platform/browser_policy.h"

namespace vorel {
namespace {

constexpr char kChromiumOff[] = R"("off")";
constexpr char kFirefoxOff[] = R"({"Enabled": false, "Locked": true})";

std::vector<BrowserPolicy> linuxPolicies() {
  auto chromium = [](const char* browser, const char* folder) {
    return BrowserPolicy{.browser = browser,
                         .where = std::string(folder) + "/vorel.json",
                         .parent = "",
                         .key = "DnsOverHttpsMode",
                         .value = kChromiumOff};
  };
  return {
      chromium("Chromium", "/etc/chromium/policies/managed"),
      chromium("Google Chrome", "/etc/opt/chrome/policies/managed"),
      chromium("Microsoft Edge", "/etc/opt/edge/policies/managed"),
      chromium("Brave", "/etc/brave/policies/managed"),
      BrowserPolicy{.browser = "Firefox",
                    .where = "/etc/firefox/policies/policies.json",
                    .parent = "policies",
                    .key = "DNSOverHTTPS",
                    .value = kFirefoxOff},
  };
}

PolicySpot readSpot(const BrowserPolicy& p) {
  PolicySpot spot{.policy = p, .current = std::nullopt, .unreadable = Error()};
  Result<std::string> text = readFile(p.where);
  if (text) {
    spot.current = std::move(*text);
  } else if (!isNotExist(text.error())) {
    spot.unreadable = text.error();
  }
  return spot;
}

// Creates the missing folders above `file` one at a time, so that it knows which it made.
Result<std::vector<std::string>> makeParents(const std::string& file) {
  std::vector<std::string> missing;
  for (std::filesystem::path dir = std::filesystem::path(file).parent_path(); !dir.empty() && dir != dir.root_path();
       dir = dir.parent_path()) {
    std::error_code ec;
    if (std::filesystem::exists(dir, ec)) break;
    missing.insert(missing.begin(), dir.string());
  }
  std::vector<std::string> created;
  for (const std::string& dir : missing) {
    // Browsers run as their users and must be able to read the policy.
    if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return errnoError("mkdir", dir, errno);
    created.push_back(dir);
  }
  return created;
}

Result<std::vector<std::string>> writeSpot(const PolicyWrite& w) {
  if (w.content) {
    Result<std::vector<std::string>> created = makeParents(w.where);
    if (!created) return created.error();
    if (Error err = writeFileAtomic(w.where, *w.content, 0644)) return err;
    return created;
  }
  if (Error err = removeFile(w.where)) return err;
  return std::vector<std::string>{};
}

void removeIfEmpty(const std::string& dir) {
  std::error_code ec;
  if (std::filesystem::is_empty(dir, ec) && !ec) std::filesystem::remove(dir, ec);
}

}  // namespace

PolicyStore systemPolicyPlaces() {
  return PolicyStore{
      .policies = linuxPolicies(),
      .read = readSpot,
      .write = writeSpot,
      .removeIfEmpty = removeIfEmpty,
  };
}

}  // namespace vorel
