// Managed browser policies that keep the browsers' own DNS-over-HTTPS off. A browser that resolves
// names over HTTPS itself never asks the system, so nothing it looks up reaches the agent. Chrome,
// Edge, Brave and Chromium read "DnsOverHttpsMode"; Firefox reads "DNSOverHTTPS". Both are written
// where each browser reads machine policies (JSON files under /etc on Linux, HKLM on Windows),
// beside whatever an administrator has set there, which is never changed or dropped.
//
// Each place is read into a `PolicySpot`, the pure plans below decide, and a thin runner per system
// writes. What was there before each write is kept in a record file in the data folder, so that
// the removal puts every place back exactly as it was, and takes out only what is still ours when
// someone changed it since.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

namespace vorel {

// What the browsers were told: the browsers whose policy is in place, and for each one that is not,
// why ("Firefox: /etc/firefox/policies/policies.json is not JSON, left as it is").
struct BrowserPolicyReport {
  std::vector<std::string> set;
  std::vector<std::string> notSet;
};

// Writes every browser's policy and records what each place held before. Never fails as a whole:
// what could not be done is in the report (and so in the log).
BrowserPolicyReport applyBrowserPolicies(const std::string& recordPath);
// Takes out what the record says was written, restoring what each place held before; removes the
// record when every entry is done with.
BrowserPolicyReport removeBrowserPolicies(const std::string& recordPath);
// What the last apply reported, as its record keeps it, without touching any browser; none when
// nothing was ever applied.
std::optional<BrowserPolicyReport> lastBrowserPolicyReport(const std::string& recordPath);

// --- The pure part, shared by both systems and tested as tables. ---

// One policy value of one browser and where it lives.
struct BrowserPolicy {
  std::string browser;  // "Google Chrome"
  // Linux: the JSON file; Windows: the value's key below HKLM, "|", its name.
  std::string where;
  // Linux: the object our key sits in, "" for the file's top level. Unused on Windows.
  std::string parent;
  std::string key;  // Linux: the key; Windows: unused (the name is in `where`)
  // Linux: the key's value as JSON text; Windows: "sz:<text>" or "dword:<number>".
  std::string value;
};

// A place as read: its content (absent when nothing is there), or why it could not be read.
struct PolicySpot {
  BrowserPolicy policy;
  std::optional<std::string> current;
  Error unreadable;
};

// One write of a runner: `content` replaces what is at `where`, or removes it when absent. The
// runner creates missing folders (registry keys) for a write and says which; once a removal is
// done, the folders its entries created go again if nothing else is in them.
struct PolicyWrite {
  std::string where;
  std::optional<std::string> content;
};

// What one write of ours changed, kept until it is undone.
struct PolicyRecordEntry {
  std::string browser, where;
  std::optional<std::string> previous;  // what was there, or absent
  std::string written;
  std::vector<std::string> created;  // folders or keys the write created, outermost first

  bool operator==(const PolicyRecordEntry&) const = default;
};

struct PolicyRecord {
  std::vector<PolicyRecordEntry> entries;
  BrowserPolicyReport last;  // the last apply's report
};

std::string encodePolicyRecord(const PolicyRecord& record);
Result<PolicyRecord> decodePolicyRecord(const std::string& text);

// What a place should hold with our policy in it, given what it holds now: the same text when it
// already says so, or an error when it cannot take ours without changing another's (the key set
// to something else, a file that is not a JSON object).
Result<std::string> withOurPolicy(const BrowserPolicy& policy, const std::optional<std::string>& current);
// What a place should hold with our policy taken out and everything else kept (absent: nothing
// left). The same text when our policy is not in it.
std::optional<std::string> withoutOurPolicy(const BrowserPolicy& policy, const std::string& current);

struct PolicyApplyPlan {
  std::vector<PolicyWrite> writes;
  PolicyRecord record;  // to save before the writes; entries of writes that fail are dropped after
  BrowserPolicyReport report;
};
// `recorded` is the record left by earlier applies: its entries are kept, and a place written
// before keeps what it held before that first write.
PolicyApplyPlan planPolicyApply(const std::vector<PolicySpot>& spots, const PolicyRecord& recorded);

struct PolicyRemovePlan {
  std::vector<PolicyWrite> writes;  // one per entry, in the record's order; none for a place left alone
  std::vector<std::string> writesFor;  // the record entry's `where` of each write
  BrowserPolicyReport report;
};
// `spots` holds each recorded place as it is now.
PolicyRemovePlan planPolicyRemove(const std::vector<PolicySpot>& spots, const PolicyRecord& recorded);

// The runner's side, replaceable in tests: read a place, write one, and the policies of this system.
struct PolicyStore {
  std::vector<BrowserPolicy> policies;
  std::function<PolicySpot(const BrowserPolicy&)> read;
  // Returns the folders (keys) it created, outermost first.
  std::function<Result<std::vector<std::string>>(const PolicyWrite&)> write;
  // Removes a folder (key) when it is empty; anything in it is someone else's.
  std::function<void(const std::string&)> removeIfEmpty;
  std::function<Result<std::string>(const std::string&)> readRecord;
  std::function<Error(const std::string&, const std::string&)> saveRecord;
  std::function<Error(const std::string&)> removeRecord;
};
PolicyStore systemPolicyStore();
// This system's policies and the reads and writes of their places (browser_policy_linux.cc,
// _win.cc); systemPolicyStore adds the record's file operations, the same everywhere.
PolicyStore systemPolicyPlaces();
BrowserPolicyReport applyBrowserPoliciesWith(const PolicyStore& store, const std::string& recordPath);
BrowserPolicyReport removeBrowserPoliciesWith(const PolicyStore& store, const std::string& recordPath);

}  // namespace vorel
