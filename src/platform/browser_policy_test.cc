#include "platform/browser_policy.h"

#include <gtest/gtest.h>

#include <map>

#include "base/files.h"

namespace vorel {
namespace {

const BrowserPolicy kChrome{.browser = "Google Chrome",
                            .where = "/etc/opt/chrome/policies/managed/vorel.json",
                            .parent = "",
                            .key = "DnsOverHttpsMode",
                            .value = R"("off")"};
const BrowserPolicy kFirefox{.browser = "Firefox",
                             .where = "/etc/firefox/policies/policies.json",
                             .parent = "policies",
                             .key = "DNSOverHTTPS",
                             .value = R"({"Enabled": false, "Locked": true})"};
const BrowserPolicy kEdgeValue{.browser = "Microsoft Edge",
                               .where = "SOFTWARE\\Policies\\Microsoft\\Edge|DnsOverHttpsMode",
                               .parent = "",
                               .key = "",
                               .value = "sz:off"};

constexpr char kFirefoxOurs[] = R"({
  "policies": {
    "DNSOverHTTPS": {
      "Enabled": false,
      "Locked": true
    }
  }
}
)";
// An administrator's file, in their own formatting, which only an exact restore gives back.
constexpr char kAdminFirefox[] = "{\"policies\": {\"DisableTelemetry\": true,\n\t\"Homepage\": {\"URL\": \"https://intranet.example/\"}}}\n";

TEST(BrowserPolicy, MergingOursKeepsEverythingElse) {
  struct Case {
    const char* name;
    BrowserPolicy policy;
    std::optional<std::string> current;
    std::string want;  // "error: …" for a place that is left alone
  } cases[] = {
      {"no file", kFirefox, std::nullopt, kFirefoxOurs},
      {"a file of someone else's other policies", kFirefox, kAdminFirefox,
       "{\n  \"policies\": {\n    \"DisableTelemetry\": true,\n    \"Homepage\": {\n      \"URL\": "
       "\"https://intranet.example/\"\n    },\n    \"DNSOverHTTPS\": {\n      \"Enabled\": false,\n      \"Locked\": "
       "true\n    }\n  }\n}\n"},
      {"a file without a policies object", kFirefox, R"({"other": 1})",
       "{\n  \"other\": 1,\n  \"policies\": {\n    \"DNSOverHTTPS\": {\n      \"Enabled\": false,\n      \"Locked\": "
       "true\n    }\n  }\n}\n"},
      {"ours already, in any formatting: unchanged", kFirefox,
       R"({"policies":{"DNSOverHTTPS":{"Enabled":false,"Locked":true}}})",
       R"({"policies":{"DNSOverHTTPS":{"Enabled":false,"Locked":true}}})"},
      {"someone else's DNSOverHTTPS", kFirefox, R"({"policies":{"DNSOverHTTPS":{"Enabled":true}}})",
       "error: /etc/firefox/policies/policies.json: DNSOverHTTPS is set to {\"Enabled\":true} by someone else"},
      {"not JSON", kFirefox, "{\"policies\": ", "error: /etc/firefox/policies/policies.json is not a JSON object, left as it is"},
      {"an empty file", kFirefox, "", "error: /etc/firefox/policies/policies.json is not a JSON object, left as it is"},
      {"policies that are not an object", kFirefox, R"({"policies": []})",
       "error: /etc/firefox/policies/policies.json: policies is not an object, left as it is"},
      {"a top-level key", kChrome, std::nullopt, "{\n  \"DnsOverHttpsMode\": \"off\"\n}\n"},
      {"a top-level key set otherwise", kChrome, R"({"DnsOverHttpsMode": "secure"})",
       "error: /etc/opt/chrome/policies/managed/vorel.json: DnsOverHttpsMode is set to \"secure\" by someone else"},
      {"a registry value that is missing", kEdgeValue, std::nullopt, "sz:off"},
      {"a registry value that is ours", kEdgeValue, "sz:off", "sz:off"},
      {"a registry value of someone else's", kEdgeValue, "sz:automatic",
       "error: SOFTWARE\\Policies\\Microsoft\\Edge|DnsOverHttpsMode holds sz:automatic set by someone else"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::string> got = withOurPolicy(c.policy, c.current);
    EXPECT_EQ(got ? *got : "error: " + got.error().text(), c.want);
  }
}

TEST(BrowserPolicy, TakingOursOutLeavesOnlyWhatOthersSet) {
  struct Case {
    const char* name;
    BrowserPolicy policy;
    std::string current;
    std::optional<std::string> want;  // absent: nothing is left
  } cases[] = {
      {"only ours", kFirefox, kFirefoxOurs, std::nullopt},
      {"ours beside another's",
       kFirefox, R"({"policies":{"DNSOverHTTPS":{"Enabled":false,"Locked":true},"DisableTelemetry":true}})",
       "{\n  \"policies\": {\n    \"DisableTelemetry\": true\n  }\n}\n"},
      {"another's value under our key stays", kFirefox, R"({"policies":{"DNSOverHTTPS":{"Enabled":true}}})",
       R"({"policies":{"DNSOverHTTPS":{"Enabled":true}}})"},
      {"not JSON stays", kFirefox, "nonsense", "nonsense"},
      {"our registry value", kEdgeValue, "sz:off", std::nullopt},
      {"another's registry value", kEdgeValue, "sz:secure", "sz:secure"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(withoutOurPolicy(c.policy, c.current), c.want);
  }
}

// A store in memory: places by name, the folders a write creates, and writes that fail.
struct FakeStore {
  std::map<std::string, std::string> places;
  std::map<std::string, std::string> failing;  // where → the error a write there gives
  std::vector<std::string> folderless;         // places whose first write creates a folder
  std::vector<std::string> removedFolders;
  std::optional<std::string> record;

  PolicyStore store(std::vector<BrowserPolicy> policies) {
    return PolicyStore{
        .policies = std::move(policies),
        .read = [this](const BrowserPolicy& p) {
          PolicySpot s{.policy = p, .current = std::nullopt, .unreadable = Error()};
          if (auto it = failing.find(p.where); it != failing.end() && it->second == "unreadable") {
            s.unreadable = makeError("permission denied");
          } else if (auto at = places.find(p.where); at != places.end()) {
            s.current = at->second;
          }
          return s;
        },
        .write = [this](const PolicyWrite& w) -> Result<std::vector<std::string>> {
          if (auto it = failing.find(w.where); it != failing.end()) return makeError(it->second);
          if (!w.content) {
            places.erase(w.where);
            return std::vector<std::string>{};
          }
          places[w.where] = *w.content;
          auto f = std::find(folderless.begin(), folderless.end(), w.where);
          if (f == folderless.end()) return std::vector<std::string>{};
          folderless.erase(f);
          return std::vector<std::string>{w.where + ".d", w.where + ".d/managed"};
        },
        .removeIfEmpty = [this](const std::string& folder) { removedFolders.push_back(folder); },
        .readRecord = [this](const std::string&) -> Result<std::string> {
          if (!record) return systemError("read", "record", std::make_error_code(std::errc::no_such_file_or_directory));
          return *record;
        },
        .saveRecord = [this](const std::string&, const std::string& text) {
          record = text;
          return Error();
        },
        .removeRecord = [this](const std::string&) {
          record.reset();
          return Error();
        },
    };
  }
};

TEST(BrowserPolicy, ApplyThenRemovePutsEveryPlaceBackExactly) {
  FakeStore fake;
  fake.places[kFirefox.where] = kAdminFirefox;
  fake.folderless = {kChrome.where};
  const auto before = fake.places;
  PolicyStore store = fake.store({kChrome, kFirefox});

  BrowserPolicyReport applied = applyBrowserPoliciesWith(store, "record");
  EXPECT_EQ(applied.set, (std::vector<std::string>{"Google Chrome", "Firefox"}));
  EXPECT_TRUE(applied.notSet.empty());
  EXPECT_EQ(fake.places.at(kChrome.where), "{\n  \"DnsOverHttpsMode\": \"off\"\n}\n");
  EXPECT_NE(fake.places.at(kFirefox.where).find("\"DisableTelemetry\": true"), std::string::npos);
  ASSERT_TRUE(fake.record);
  EXPECT_FALSE(lastBrowserPolicyReport("no such record file"));

  // A second apply (the next install) changes nothing and keeps what the places held first.
  const std::string record = *fake.record;
  EXPECT_EQ(applyBrowserPoliciesWith(store, "record").set.size(), 2u);
  EXPECT_EQ(*fake.record, record);

  BrowserPolicyReport removed = removeBrowserPoliciesWith(store, "record");
  EXPECT_EQ(removed.set, (std::vector<std::string>{"Google Chrome", "Firefox"}));
  EXPECT_EQ(fake.places, before) << "the administrator's file byte for byte, ours gone";
  EXPECT_EQ(fake.removedFolders, (std::vector<std::string>{kChrome.where + ".d/managed", kChrome.where + ".d"}));
  EXPECT_FALSE(fake.record) << "nothing left to undo";
}

TEST(BrowserPolicy, RemovalAfterAnotherEditTakesOutOnlyOurs) {
  FakeStore fake;
  PolicyStore store = fake.store({kFirefox});
  applyBrowserPoliciesWith(store, "record");
  // The administrator adds a policy of their own to the file we created.
  fake.places[kFirefox.where] = R"({"policies":{"DNSOverHTTPS":{"Enabled":false,"Locked":true},"DisableTelemetry":true}})";
  removeBrowserPoliciesWith(store, "record");
  EXPECT_EQ(fake.places.at(kFirefox.where), "{\n  \"policies\": {\n    \"DisableTelemetry\": true\n  }\n}\n");
}

TEST(BrowserPolicy, WhatCannotBeSetIsReportedAndTouchesNothing) {
  FakeStore fake;
  fake.places[kFirefox.where] = "not json";
  fake.places[kEdgeValue.where] = "sz:secure";
  fake.failing[kChrome.where] = "read-only file system";
  PolicyStore store = fake.store({kChrome, kFirefox, kEdgeValue});
  const auto before = fake.places;

  BrowserPolicyReport applied = applyBrowserPoliciesWith(store, "record");
  EXPECT_TRUE(applied.set.empty());
  EXPECT_EQ(applied.notSet,
            (std::vector<std::string>{
                "Firefox: /etc/firefox/policies/policies.json is not a JSON object, left as it is",
                "Microsoft Edge: SOFTWARE\\Policies\\Microsoft\\Edge|DnsOverHttpsMode holds sz:secure set by someone else",
                "Google Chrome: read-only file system",
            }));
  EXPECT_EQ(fake.places, before);
  // The record keeps what the status page tells, and nothing to undo.
  Result<PolicyRecord> record = decodePolicyRecord(fake.record.value_or(""));
  ASSERT_TRUE(record) << record.error().text();
  EXPECT_TRUE(record->entries.empty());
  EXPECT_EQ(record->last.notSet, applied.notSet);

  removeBrowserPoliciesWith(store, "record");
  EXPECT_EQ(fake.places, before);
  EXPECT_FALSE(fake.record);
}

TEST(BrowserPolicy, AnUnreadableRecordWritesNothing) {
  FakeStore fake;
  fake.record = "{ broken";
  PolicyStore store = fake.store({kChrome});
  BrowserPolicyReport applied = applyBrowserPoliciesWith(store, "record");
  EXPECT_TRUE(applied.set.empty());
  ASSERT_EQ(applied.notSet.size(), 1u);
  EXPECT_EQ(applied.notSet[0], "Google Chrome: record: not a JSON object");
  EXPECT_TRUE(fake.places.empty()) << "without a record a write could never be undone exactly";
}

TEST(BrowserPolicy, RecordRoundTrip) {
  PolicyRecord record{
      .entries = {{.browser = "Firefox", .where = "/f", .previous = "{}\n", .written = "x", .created = {}},
                  {.browser = "Brave", .where = "/b", .previous = std::nullopt, .written = "y", .created = {"/a", "/a/b"}}},
      .last = {.set = {"Brave"}, .notSet = {"Chromium: no"}},
  };
  Result<PolicyRecord> back = decodePolicyRecord(encodePolicyRecord(record));
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(back->entries, record.entries);
  EXPECT_EQ(back->last.set, record.last.set);
  EXPECT_EQ(back->last.notSet, record.last.notSet);
  EXPECT_FALSE(decodePolicyRecord(R"({"entries": [{"browser": 1}], "set": [], "not_set": []})"));
}

}  // namespace
}  // namespace vorel
