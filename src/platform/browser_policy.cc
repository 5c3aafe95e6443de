// The decisions of browser_policy.h, the same on every system, and the runner loop around a
// PolicyStore. The system's own reads and writes are in browser_policy_linux.cc and _win.cc.
#include "platform/browser_policy.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/json_depth.h"
#include "base/log.h"

namespace vorel {
namespace {

using ojson = nlohmann::ordered_json;

// Policy files and the record nest a few levels; an administrator's file may hold deeper lists.
constexpr int kMaxPolicyDepth = 64;

bool isWholeValue(const BrowserPolicy& p) { return p.key.empty(); }

std::string dumpPolicyFile(const ojson& doc) { return doc.dump(2) + "\n"; }

// The object our key sits in, created when `create` and missing; null when it cannot be reached.
ojson* parentObject(ojson& doc, const BrowserPolicy& p, bool create) {
  if (p.parent.empty()) return &doc;
  auto it = doc.find(p.parent);
  if (it == doc.end()) {
    if (!create) return nullptr;
    doc[p.parent] = ojson::object();
    return &doc[p.parent];
  }
  return it->is_object() ? &*it : nullptr;
}

void addOnce(std::vector<std::string>& list, const std::string& item) {
  if (std::find(list.begin(), list.end(), item) == list.end()) list.push_back(item);
}

const PolicyRecordEntry* entryFor(const PolicyRecord& record, const std::string& where) {
  for (const PolicyRecordEntry& e : record.entries) {
    if (e.where == where) return &e;
  }
  return nullptr;
}

// The report's browsers: set when every one of its places is, else its reasons.
BrowserPolicyReport reportOf(const std::vector<std::string>& browsers, const std::vector<std::string>& failedBrowsers,
                             std::vector<std::string> reasons) {
  BrowserPolicyReport report;
  for (const std::string& b : browsers) {
    if (std::find(failedBrowsers.begin(), failedBrowsers.end(), b) == failedBrowsers.end()) addOnce(report.set, b);
  }
  report.notSet = std::move(reasons);
  return report;
}

}  // namespace

Result<std::string> withOurPolicy(const BrowserPolicy& policy, const std::optional<std::string>& current) {
  if (isWholeValue(policy)) {
    if (!current || *current == policy.value) return policy.value;
    return errorf("{} holds {} set by someone else", policy.where, *current);
  }
  ojson ours = ojson::parse(policy.value);
  ojson doc = ojson::object();
  if (current) {
    ParsedJson<ojson> parsed = parseJsonWithin<ojson>(*current, kMaxPolicyDepth);
    if (parsed.fault != JsonFault::kNone || !parsed.value.is_object()) {
      return errorf("{} is not a JSON object, left as it is", policy.where);
    }
    doc = std::move(parsed.value);
  }
  ojson* parent = parentObject(doc, policy, true);
  if (!parent) return errorf("{}: {} is not an object, left as it is", policy.where, policy.parent);
  auto it = parent->find(policy.key);
  if (it != parent->end()) {
    if (*it == ours) return current ? *current : dumpPolicyFile(doc);
    return errorf("{}: {} is set to {} by someone else", policy.where, policy.key, it->dump());
  }
  (*parent)[policy.key] = std::move(ours);
  return dumpPolicyFile(doc);
}

std::optional<std::string> withoutOurPolicy(const BrowserPolicy& policy, const std::string& current) {
  if (isWholeValue(policy)) {
    if (current == policy.value) return std::nullopt;
    return current;
  }
  ParsedJson<ojson> parsed = parseJsonWithin<ojson>(current, kMaxPolicyDepth);
  if (parsed.fault != JsonFault::kNone || !parsed.value.is_object()) return current;
  ojson& doc = parsed.value;
  ojson* parent = parentObject(doc, policy, false);
  if (!parent) return current;
  auto it = parent->find(policy.key);
  if (it == parent->end() || *it != ojson::parse(policy.value)) return current;
  parent->erase(it);
  if (!policy.parent.empty() && parent->empty()) doc.erase(policy.parent);
  if (doc.empty()) return std::nullopt;
  return dumpPolicyFile(doc);
}

std::string encodePolicyRecord(const PolicyRecord& record) {
  ojson entries = ojson::array();
  for (const PolicyRecordEntry& e : record.entries) {
    ojson entry = {{"browser", e.browser}, {"where", e.where}};
    entry["previous"] = e.previous ? ojson(*e.previous) : ojson(nullptr);
    entry["written"] = e.written;
    entry["created"] = e.created;
    entries.push_back(std::move(entry));
  }
  ojson doc = {{"entries", std::move(entries)}, {"set", record.last.set}, {"not_set", record.last.notSet}};
  return doc.dump(2) + "\n";
}

Result<PolicyRecord> decodePolicyRecord(const std::string& text) {
  ParsedJson<nlohmann::json> parsed = parseJsonWithin(text, 8);
  if (parsed.fault != JsonFault::kNone || !parsed.value.is_object()) return makeError("not a JSON object");
  const nlohmann::json& doc = parsed.value;
  PolicyRecord record;
  try {
    for (const nlohmann::json& e : doc.at("entries")) {
      PolicyRecordEntry entry{
          .browser = e.at("browser").get<std::string>(),
          .where = e.at("where").get<std::string>(),
          .written = e.at("written").get<std::string>(),
          .created = e.at("created").get<std::vector<std::string>>(),
      };
      if (!e.at("previous").is_null()) entry.previous = e.at("previous").get<std::string>();
      record.entries.push_back(std::move(entry));
    }
    record.last.set = doc.at("set").get<std::vector<std::string>>();
    record.last.notSet = doc.at("not_set").get<std::vector<std::string>>();
  } catch (const nlohmann::json::exception& e) {
    return errorf("not a record of browser policies: {}", e.what());
  }
  return record;
}

PolicyApplyPlan planPolicyApply(const std::vector<PolicySpot>& spots, const PolicyRecord& recorded) {
  PolicyApplyPlan plan;
  std::vector<std::string> browsers, failed, reasons;
  plan.record.entries = recorded.entries;
  for (const PolicySpot& spot : spots) {
    const BrowserPolicy& p = spot.policy;
    addOnce(browsers, p.browser);
    Result<std::string> want =
        spot.unreadable ? wrapf(spot.unreadable, "{}: {}", p.where, spot.unreadable) : withOurPolicy(p, spot.current);
    if (!want) {
      addOnce(failed, p.browser);
      reasons.push_back(fmt::format("{}: {}", p.browser, want.error()));
      continue;
    }
    if (spot.current && *want == *spot.current) continue;  // already says so
    plan.writes.push_back(PolicyWrite{.where = p.where, .content = *want});
    // A place written before keeps what it held before that first write.
    auto it = std::find_if(plan.record.entries.begin(), plan.record.entries.end(),
                           [&](const PolicyRecordEntry& e) { return e.where == p.where; });
    if (it == plan.record.entries.end()) {
      plan.record.entries.push_back(PolicyRecordEntry{
          .browser = p.browser, .where = p.where, .previous = spot.current, .written = *want, .created = {}});
    } else {
      it->written = *want;
    }
  }
  plan.report = reportOf(browsers, failed, std::move(reasons));
  plan.record.last = plan.report;
  return plan;
}

PolicyRemovePlan planPolicyRemove(const std::vector<PolicySpot>& spots, const PolicyRecord& recorded) {
  PolicyRemovePlan plan;
  std::vector<std::string> browsers, failed, reasons;
  for (const PolicyRecordEntry& entry : recorded.entries) {
    auto spot = std::find_if(spots.begin(), spots.end(), [&](const PolicySpot& s) { return s.policy.where == entry.where; });
    addOnce(browsers, entry.browser);
    if (spot == spots.end() || spot->unreadable) {
      addOnce(failed, entry.browser);
      reasons.push_back(fmt::format("{}: {}: {}", entry.browser, entry.where,
                                    spot == spots.end() ? makeError("not read") : spot->unreadable));
      continue;
    }
    PolicyWrite write{.where = entry.where};
    if (!spot->current || *spot->current == entry.written) {
      // Untouched since (or already gone): back to exactly what was there.
      write.content = entry.previous;
    } else {
      // Changed by someone since: only our policy comes out, their changes stay.
      write.content = withoutOurPolicy(spot->policy, *spot->current);
    }
    plan.writes.push_back(std::move(write));
    plan.writesFor.push_back(entry.where);
  }
  plan.report = reportOf(browsers, failed, std::move(reasons));
  return plan;
}

namespace {

Result<PolicyRecord> loadRecord(const PolicyStore& store, const std::string& path) {
  Result<std::string> text = store.readRecord(path);
  if (!text) {
    if (isNotExist(text.error())) return PolicyRecord{};
    return text.error();
  }
  Result<PolicyRecord> record = decodePolicyRecord(*text);
  if (!record) return wrapf(record.error(), "{}: {}", path, record.error());
  return record;
}

// Every browser as not set for one reason (no record to keep what was there, so nothing is written).
BrowserPolicyReport noneSet(const PolicyStore& store, const Error& why) {
  BrowserPolicyReport report;
  for (const BrowserPolicy& p : store.policies) {
    std::string reason = fmt::format("{}: {}", p.browser, why);
    if (std::find(report.notSet.begin(), report.notSet.end(), reason) == report.notSet.end()) {
      report.notSet.push_back(std::move(reason));
    }
  }
  return report;
}

void dropBrowser(BrowserPolicyReport& report, const std::string& browser, std::string reason) {
  report.set.erase(std::remove(report.set.begin(), report.set.end(), browser), report.set.end());
  report.notSet.push_back(std::move(reason));
}

}  // namespace

BrowserPolicyReport applyBrowserPoliciesWith(const PolicyStore& store, const std::string& recordPath) {
  Result<PolicyRecord> recorded = loadRecord(store, recordPath);
  if (!recorded) return noneSet(store, recorded.error());
  std::vector<PolicySpot> spots;
  for (const BrowserPolicy& p : store.policies) spots.push_back(store.read(p));
  PolicyApplyPlan plan = planPolicyApply(spots, *recorded);
  // The record is saved before anything is written: a write that landed and was not recorded
  // could never be undone exactly.
  if (!plan.writes.empty() || plan.record.last.set != recorded->last.set ||
      plan.record.last.notSet != recorded->last.notSet) {
    if (Error err = store.saveRecord(recordPath, encodePolicyRecord(plan.record))) {
      return noneSet(store, wrapf(err, "save {}: {}", recordPath, err));
    }
  }
  if (plan.writes.empty()) return plan.report;
  for (const PolicyWrite& w : plan.writes) {
    auto entry = std::find_if(plan.record.entries.begin(), plan.record.entries.end(),
                              [&](const PolicyRecordEntry& e) { return e.where == w.where; });
    Result<std::vector<std::string>> created = store.write(w);
    if (created) {
      entry->created.insert(entry->created.end(), created->begin(), created->end());
      continue;
    }
    std::string browser = entry->browser;
    const bool firstWrite = !entryFor(*recorded, w.where);
    if (firstWrite) plan.record.entries.erase(entry);
    dropBrowser(plan.report, browser, fmt::format("{}: {}", browser, created.error()));
  }
  plan.record.last = plan.report;
  if (Error err = store.saveRecord(recordPath, encodePolicyRecord(plan.record))) {
    logf("[platform] browser policies: save {}: {}", recordPath, err);
  }
  return plan.report;
}

BrowserPolicyReport removeBrowserPoliciesWith(const PolicyStore& store, const std::string& recordPath) {
  Result<PolicyRecord> recorded = loadRecord(store, recordPath);
  if (!recorded) return BrowserPolicyReport{.set = {}, .notSet = {fmt::format("{}", recorded.error())}};
  if (recorded->entries.empty()) {
    if (Error err = store.removeRecord(recordPath)) logf("[platform] browser policies: remove {}: {}", recordPath, err);
    return {};
  }
  std::vector<PolicySpot> spots;
  for (const PolicyRecordEntry& e : recorded->entries) {
    auto known = std::find_if(store.policies.begin(), store.policies.end(),
                              [&](const BrowserPolicy& p) { return p.where == e.where; });
    // A place this version no longer writes is still put back; only its exact content is known.
    BrowserPolicy p = known != store.policies.end() ? *known : BrowserPolicy{.browser = e.browser, .where = e.where};
    if (known == store.policies.end()) p.value = e.written;
    spots.push_back(store.read(p));
  }
  PolicyRemovePlan plan = planPolicyRemove(spots, *recorded);
  PolicyRecord left;
  std::vector<std::string> folders;
  for (const PolicyRecordEntry& e : recorded->entries) {
    auto at = std::find(plan.writesFor.begin(), plan.writesFor.end(), e.where);
    if (at == plan.writesFor.end()) {
      left.entries.push_back(e);
      continue;
    }
    const PolicyWrite& write = plan.writes[at - plan.writesFor.begin()];
    Result<std::vector<std::string>> done = store.write(write);
    if (!done) {
      left.entries.push_back(e);
      dropBrowser(plan.report, e.browser, fmt::format("{}: {}", e.browser, done.error()));
    } else if (!write.content) {
      folders.insert(folders.end(), e.created.begin(), e.created.end());
    }
  }
  // Innermost first, and only once every place is done: browsers share outer folders (/etc/opt).
  std::sort(folders.begin(), folders.end(), [](const std::string& a, const std::string& b) {
    return a.size() != b.size() ? a.size() > b.size() : a < b;
  });
  folders.erase(std::unique(folders.begin(), folders.end()), folders.end());
  for (const std::string& folder : folders) store.removeIfEmpty(folder);
  if (left.entries.empty()) {
    if (Error err = store.removeRecord(recordPath)) logf("[platform] browser policies: remove {}: {}", recordPath, err);
  } else if (Error err = store.saveRecord(recordPath, encodePolicyRecord(left))) {
    logf("[platform] browser policies: save {}: {}", recordPath, err);
  }
  return plan.report;
}

PolicyStore systemPolicyStore() {
  PolicyStore store = systemPolicyPlaces();
  store.readRecord = [](const std::string& path) { return readFile(path); };
  store.saveRecord = [](const std::string& path, const std::string& text) { return writeFileAtomic(path, text); };
  store.removeRecord = [](const std::string& path) { return removeFile(path); };
  return store;
}

BrowserPolicyReport applyBrowserPolicies(const std::string& recordPath) {
  return applyBrowserPoliciesWith(systemPolicyStore(), recordPath);
}

BrowserPolicyReport removeBrowserPolicies(const std::string& recordPath) {
  return removeBrowserPoliciesWith(systemPolicyStore(), recordPath);
}

std::optional<BrowserPolicyReport> lastBrowserPolicyReport(const std::string& recordPath) {
  Result<std::string> text = readFile(recordPath);
  if (!text) {
    if (isNotExist(text.error())) return std::nullopt;
    return BrowserPolicyReport{.set = {}, .notSet = {text.error().text()}};
  }
  Result<PolicyRecord> record = decodePolicyRecord(*text);
  if (!record) return BrowserPolicyReport{.set = {}, .notSet = {fmt::format("{}: {}", recordPath, record.error())}};
  return record->last;
}

}  // namespace vorel
