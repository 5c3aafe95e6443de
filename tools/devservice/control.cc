#include "devservice/control.h"

#include <nlohmann/json.hpp>

#include <cmath>

#include "devservice/packages.h"
#include "net/address.h"

namespace vorel::devservice {
namespace {

using nlohmann::json;

// Stalls longer than an hour would outlive any test; they are a typo, not a scenario.
constexpr double kMaxStallSeconds = 3600;
// The largest TTL a resolver must honour (RFC 2181).
constexpr int64_t kMaxTtl = 2147483647;

// A boolean fault; absent or null is off.
Result<bool> boolField(const json& body, const char* key) {
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) return false;
  if (!it->is_boolean()) return errorf("{}: want true or false", key);
  return it->get<bool>();
}

// An integer fault from `low` to `high`; absent or null is nullopt.
Result<std::optional<int64_t>> intField(const json& body, const char* key, int64_t low, int64_t high) {
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) return std::optional<int64_t>();
  // An unsigned number past INT64_MAX reads as negative here, so it fails the range too.
  if (!it->is_number_integer() || it->get<int64_t>() < low || it->get<int64_t>() > high) {
    return errorf("{}: want an integer from {} to {}", key, low, high);
  }
  return std::optional<int64_t>(it->get<int64_t>());
}

Result<int> statusField(const json& body, const char* key) {
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) return 0;
  // 0 switches the fault off; otherwise a final status a client can receive.
  if (!it->is_number_integer() || (it->get<int64_t>() != 0 && (it->get<int64_t>() < 200 || it->get<int64_t>() > 599))) {
    return errorf("{}: want 0 or a status from 200 to 599", key);
  }
  return static_cast<int>(it->get<int64_t>());
}

HttpResponse mintCode(const HttpRequest& request, Store& store) {
  auto body = parseJsonObject(request.body);
  if (!body) return reasonResponse(400, "bad_json");
  auto account = body->find("account");
  if (account == body->end() || !account->is_string() || account->get<std::string>().empty()) {
    return reasonResponse(400, "bad_request");
  }
  std::optional<int64_t> limit;
  if (auto l = body->find("device_limit"); l != body->end()) {
    if (!l->is_number_integer() || l->get<int64_t>() < 1) return reasonResponse(400, "bad_device_limit");
    limit = l->get<int64_t>();
  }
  auto code = store.mintCode(account->get<std::string>(), limit);
  if (!code) return jsonResponse(500, {{"reason", "random_source"}, {"error", code.error().text()}});
  return jsonResponse(200, {{"code", code->code}, {"expires_at", code->expiresAt}});
}

HttpResponse timedPause(const HttpRequest& request, const std::string& uuid, Store& store) {
  auto body = parseJsonObject(request.body);
  if (!body) return reasonResponse(400, "bad_json");
  auto enabled = body->find("enabled");
  if (enabled == body->end() || !enabled->is_boolean()) return reasonResponse(400, "bad_request");
  if (!store.setTimedPauseEnabled(uuid, enabled->get<bool>())) return reasonResponse(404, "unknown_device");
  return emptyResponse(204);
}

HttpResponse faults(const HttpRequest& request, Store& store) {
  auto body = parseJsonObject(request.body);
  if (!body) return reasonResponse(400, "bad_json");
  auto f = parseFaults(*body);
  if (!f) return jsonResponse(400, {{"reason", "bad_faults"}, {"error", f.error().text()}});
  store.setFaults(*f);
  return emptyResponse(204);
}

HttpResponse redeemAttempts(const HttpRequest& request, Store& store) {
  auto body = parseJsonObject(request.body);
  if (!body) return reasonResponse(400, "bad_json");
  auto attempts = body->find("attempts");
  if (attempts == body->end() || !attempts->is_number_integer() || attempts->get<int64_t>() < 1) {
    return reasonResponse(400, "bad_request");
  }
  store.setRedeemAttempts(attempts->get<int64_t>());
  return emptyResponse(204);
}

HttpResponse updateManifest(const HttpRequest& request, Store& store) {
  auto body = parseJsonObject(request.body);
  if (!body) return reasonResponse(400, "bad_json");
  auto setting = parseManifestSetting(*body);
  if (!setting) return jsonResponse(400, {{"reason", "bad_manifest"}, {"error", setting.error().text()}});
  store.setManifest(*setting);
  return emptyResponse(204);
}

}  // namespace

Result<Faults> parseFaults(const json& body) {
  Faults f;
  auto doh = statusField(body, "doh_status");
  if (!doh) return doh.error();
  f.dohStatus = *doh;
  auto api = statusField(body, "api_status");
  if (!api) return api.error();
  f.apiStatus = *api;
  if (auto it = body.find("stall_seconds"); it != body.end() && !it->is_null()) {
    // Fractions are allowed so that a test can stall for a moment instead of seconds.
    if (!it->is_number() || it->get<double>() < 0 || it->get<double>() > kMaxStallSeconds) {
      return makeError("stall_seconds: want a number from 0 to 3600");
    }
    f.stall = std::chrono::milliseconds(std::llround(it->get<double>() * 1000));
  }
  if (auto it = body.find("doh_delay_seconds"); it != body.end() && !it->is_null()) {
    if (!it->is_number() || it->get<double>() < 0 || it->get<double>() > kMaxStallSeconds) {
      return makeError("doh_delay_seconds: want a number from 0 to 3600");
    }
    f.dohDelay = std::chrono::milliseconds(std::llround(it->get<double>() * 1000));
  }
  auto close = boolField(body, "close_connections");
  if (!close) return close.error();
  f.closeConnections = *close;
  if (auto it = body.find("sentinel_address"); it != body.end() && !it->is_null()) {
    auto ip = it->is_string() ? net::parseIp(it->get<std::string>()) : Result<asio::ip::address>(makeError("not a string"));
    if (!ip || !ip->is_v4()) return makeError("sentinel_address: want an IPv4 address");
    f.sentinelAddress = ip->to_v4().to_bytes();
  }
  // An ID, not a switch: 0 is an ID like any other, so leaving the key out is what turns it off.
  auto id = intField(body, "doh_answer_id", 0, 65535);
  if (!id) return id.error();
  if (*id) f.dohAnswerId = static_cast<uint16_t>(**id);
  auto extra = boolField(body, "sentinel_extra_records");
  if (!extra) return extra.error();
  f.sentinelExtraRecords = *extra;
  auto soaTtl = intField(body, "blocked_soa_ttl", 0, kMaxTtl);
  if (!soaTtl) return soaTtl.error();
  f.blockedSoaTtl = static_cast<uint32_t>(soaTtl->value_or(0));
  auto reset = boolField(body, "reset_mid_answer");
  if (!reset) return reset.error();
  f.resetMidAnswer = *reset;
  return f;
}

json countersJson(const Counters& c) {
  json devices = json::array();
  for (const DeviceView& d : c.devices) {
    devices.push_back({{"uuid", d.uuid},
                       {"account", d.account},
                       {"name", d.name},
                       {"last_seen", d.lastSeen},
                       {"timed_pause_enabled", d.timedPauseEnabled},
                       {"pause_until", d.pauseUntil},
                       {"on", d.on}});
  }
  return {{"doh_queries", c.dohQueries},
          {"doh_by_device", c.dohByDevice},
          {"sentinel_queries", c.sentinelQueries},
          {"blocked_by_account", c.blockedByAccount},
          {"api_requests", c.apiRequests},
          {"last_device_header", c.lastDeviceHeader},
          {"manifest_requests", c.manifestRequests},
          {"devices", std::move(devices)}};
}

HttpResponse handleControl(const HttpRequest& request, Store& store) {
  std::vector<std::string_view> seg = pathSegments(request.path());
  if (seg.empty() || seg[0] != "control") return reasonResponse(404, "not_found");
  auto only = [&](const char* method) { return request.method == method; };
  if (seg.size() == 2 && seg[1] == "health") {
    return only("GET") ? jsonResponse(200, {{"ok", true}}) : methodNotAllowed("GET");
  }
  if (seg.size() == 2 && seg[1] == "counters") {
    return only("GET") ? jsonResponse(200, countersJson(store.counters())) : methodNotAllowed("GET");
  }
  if (seg.size() == 2 && seg[1] == "codes") return only("POST") ? mintCode(request, store) : methodNotAllowed("POST");
  if (seg.size() == 2 && seg[1] == "faults") return only("POST") ? faults(request, store) : methodNotAllowed("POST");
  if (seg.size() == 2 && seg[1] == "redeem-attempts") {
    return only("POST") ? redeemAttempts(request, store) : methodNotAllowed("POST");
  }
  if (seg.size() == 2 && seg[1] == "update-manifest") {
    return only("POST") ? updateManifest(request, store) : methodNotAllowed("POST");
  }
  if (seg.size() == 2 && seg[1] == "breaches") {
    return only("GET") ? jsonResponse(200, {{"breaches", store.breaches()}}) : methodNotAllowed("GET");
  }
  if (seg.size() == 3 && seg[1] == "breaches" && seg[2] == "clear") {
    if (!only("POST")) return methodNotAllowed("POST");
    store.clearBreaches();
    return emptyResponse(204);
  }
  if (seg.size() == 4 && seg[1] == "devices" && !seg[2].empty()) {
    const std::string uuid(seg[2]);
    if (seg[3] == "timed-pause") return only("POST") ? timedPause(request, uuid, store) : methodNotAllowed("POST");
    if (seg[3] == "drop") {
      if (!only("POST")) return methodNotAllowed("POST");
      return store.dropDevice(uuid) ? emptyResponse(204) : reasonResponse(404, "unknown_device");
    }
  }
  return reasonResponse(404, "not_found");
}

}  // namespace vorel::devservice
