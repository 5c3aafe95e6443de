#include "local/records.h"

#include <cstdint>
#include <limits>
#include <optional>

#include <nlohmann/json.hpp>

#include "base/json_depth.h"

namespace vorel {
namespace {

// Insertion order is the key order on the wire.
using Json = nlohmann::ordered_json;

std::string encode(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n"; }

// Reads the members of one decoded object. The first problem is kept and the rest of the reads
// become no-ops, so a decoder is a flat list of reads followed by one check.
class Reader {
 public:
  explicit Reader(const Json& obj) : obj_(obj) {}

  void boolean(const char* key, bool& out) {
    if (const Json* v = find(key)) {
      if (v->is_boolean()) {
        out = v->get<bool>();
      } else {
        fail(key, "not a boolean");
      }
    }
  }
  void string(const char* key, std::string& out) {
    if (const Json* v = find(key)) {
      if (v->is_string()) {
        out = v->get<std::string>();
      } else {
        fail(key, "not a string");
      }
    }
  }
  void int64(const char* key, int64_t& out) { integer(key, out, std::numeric_limits<int64_t>::min(), INT64_MAX); }
  void uint16(const char* key, uint16_t& out) {
    int64_t v = out;
    integer(key, v, 0, 0xFFFF);
    out = static_cast<uint16_t>(v);
  }

  const std::string& problem() const { return problem_; }

 private:
  // A missing member and JSON null both leave the field as it was.
  const Json* find(const char* key) {
    if (!problem_.empty()) return nullptr;
    auto it = obj_.find(key);
    if (it == obj_.end() || it->is_null()) return nullptr;
    return &*it;
  }
  void integer(const char* key, int64_t& out, int64_t min, int64_t max) {
    const Json* v = find(key);
    if (!v) return;
    if (!v->is_number_integer()) return fail(key, "not an integer");
    // Unsigned first: a value above the signed range must not wrap into it.
    if (v->is_number_unsigned() ? v->get<uint64_t>() > static_cast<uint64_t>(max)
                                : (v->get<int64_t>() < min || v->get<int64_t>() > max)) {
      return fail(key, "out of range");
    }
    out = v->is_number_unsigned() ? static_cast<int64_t>(v->get<uint64_t>()) : v->get<int64_t>();
  }
  void fail(const char* key, const char* why) { problem_ = std::string("field ") + key + ": " + why; }

  const Json& obj_;
  std::string problem_;
};

// The records nest one level. Whatever listens on the port may answer up to 64 KiB of brackets,
// which would otherwise be built into megabytes of values only to be refused.
constexpr int kMaxRecordDepth = 32;

// Parses `text` as one JSON object and hands it to `read`; errors name `what` was being decoded.
template <typename T, typename Read>
Result<T> decodeObject(std::string_view text, const char* what, Read read) {
  ParsedJson<Json> j = parseJsonWithin<Json>(text, kMaxRecordDepth);
  if (j.fault == JsonFault::kTooDeep) return errorf("decode {}: nested deeper than {} levels", what, kMaxRecordDepth);
  if (j.fault == JsonFault::kNotJson) return errorf("decode {}: not JSON", what);
  if (!j.value.is_object()) return errorf("decode {}: not a JSON object", what);
  T out{};
  Reader r(j.value);
  read(r, out);
  if (!r.problem().empty()) return errorf("decode {}: {}", what, r.problem());
  return out;
}

}  // namespace

LocalError::LocalError(std::string reason, std::string message)
    : ErrorNode(message), Reason(std::move(reason)), Message(std::move(message)) {}

std::string toJSON(const Status& s) {
  Json j;
  j["paired"] = s.Paired;
  j["protected"] = s.Protected;
  j["paused"] = s.Paused;
  if (s.PauseUnreported) j["pause_unreported"] = true;
  if (s.TimedPause) j["timed_pause"] = true;
  if (s.PauseUntil != 0) j["pause_until"] = s.PauseUntil;
  j["fail_open"] = s.FailOpen;
  j["dns_drifted"] = s.DNSDrifted;
  if (s.ResolverBypassed) j["resolver_bypassed"] = true;
  if (s.ResolverProbeArmed) j["resolver_probe_armed"] = true;
  j["server"] = s.Server;
  j["uptime_seconds"] = s.UptimeSecs;
  j["queries_since_start"] = s.Queries;
  j["bypassed_since_start"] = s.Bypassed;
  j["failed_open_since_start"] = s.FailedOpen;
  j["cache_hits_since_start"] = s.CacheHits;
  if (s.Blocked7d != 0) j["blocked_7d"] = s.Blocked7d;
  if (s.Blocked7dKnown) j["blocked_7d_known"] = true;
  if (s.Disowned) j["disowned"] = true;
  if (!s.UpdateAvailable.empty()) j["update_available"] = s.UpdateAvailable;
  if (!s.UpdateURL.empty()) j["update_url"] = s.UpdateURL;
  if (!s.UpdateSHA256.empty()) j["update_sha256"] = s.UpdateSHA256;
  return encode(j);
}

std::string toJSON(const LocalError& e) {
  Json j;
  j["error"] = e.Reason;
  j["message"] = e.Message;
  return encode(j);
}

std::string toJSON(const PairResponse& r) {
  Json j;
  j["categories"] = r.Categories;
  if (!r.Warning.empty()) j["warning"] = r.Warning;
  return encode(j);
}

std::string toJSON(const PauseResponse& r) {
  Json j;
  j["paused"] = r.Paused;
  j["reported"] = r.Reported;
  if (r.Until != 0) j["until"] = r.Until;
  return encode(j);
}

Result<Status> decodeStatus(std::string_view text) {
  return decodeObject<Status>(text, "status", [](Reader& r, Status& s) {
    r.boolean("paired", s.Paired);
    r.boolean("protected", s.Protected);
    r.boolean("paused", s.Paused);
    r.boolean("pause_unreported", s.PauseUnreported);
    r.boolean("timed_pause", s.TimedPause);
    r.int64("pause_until", s.PauseUntil);
    r.boolean("fail_open", s.FailOpen);
    r.boolean("dns_drifted", s.DNSDrifted);
    r.boolean("resolver_bypassed", s.ResolverBypassed);
    r.boolean("resolver_probe_armed", s.ResolverProbeArmed);
    r.string("server", s.Server);
    r.int64("uptime_seconds", s.UptimeSecs);
    r.int64("queries_since_start", s.Queries);
    r.int64("bypassed_since_start", s.Bypassed);
    r.int64("failed_open_since_start", s.FailedOpen);
    r.int64("cache_hits_since_start", s.CacheHits);
    r.int64("blocked_7d", s.Blocked7d);
    r.boolean("blocked_7d_known", s.Blocked7dKnown);
    r.boolean("disowned", s.Disowned);
    r.string("update_available", s.UpdateAvailable);
    r.string("update_url", s.UpdateURL);
    r.string("update_sha256", s.UpdateSHA256);
  });
}

Result<PairResponse> decodePairResponse(std::string_view text) {
  return decodeObject<PairResponse>(text, "pair answer", [](Reader& r, PairResponse& p) {
    r.uint16("categories", p.Categories);
    r.string("warning", p.Warning);
  });
}

Result<PauseResponse> decodePauseResponse(std::string_view text) {
  return decodeObject<PauseResponse>(text, "pause answer", [](Reader& r, PauseResponse& p) {
    r.boolean("paused", p.Paused);
    r.boolean("reported", p.Reported);
    r.int64("until", p.Until);
  });
}

Result<std::shared_ptr<const LocalError>> decodeLocalError(std::string_view text) {
  struct Fields {
    std::string reason, message;
  };
  Result<Fields> f = decodeObject<Fields>(text, "refusal", [](Reader& r, Fields& out) {
    r.string("error", out.reason);
    r.string("message", out.message);
  });
  if (!f) return f.error();
  return std::make_shared<const LocalError>(std::move(f->reason), std::move(f->message));
}

}  // namespace vorel
