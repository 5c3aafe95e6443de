#include "devservice/api.h"

#include <nlohmann/json.hpp>

#include "base/log.h"
#include "base/text.h"

namespace vorel::devservice {
namespace {

using nlohmann::json;

// The longest timed pause the service grants: a day. The agent asks for 15 or 60 minutes.
constexpr int64_t kMaxPauseMinutes = 24 * 60;

void sendEmail(Service& s, const DeviceView& d, std::string kind, int64_t minutes = 0,
               int64_t until = 0, std::string reason = "") {
  Email e{.kind = std::move(kind),
          .at = s.store.now(),
          .account = d.account,
          .device = d.uuid,
          .deviceName = d.name,
          .pauseMinutes = minutes,
          .pauseUntil = until,
          .reason = std::move(reason)};
  // The request has done its work either way; a lost e-mail is the operator's problem to see.
  if (Error err = s.outbox.append(e)) logf("[devservice] outbox: {}", err);
}

// A string field, or nullopt when it is missing or not a string.
std::optional<std::string> stringField(const json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

HttpResponse redeem(const HttpRequest& request, Service& s) {
  if (request.method != "POST") return methodNotAllowed("POST");
  auto body = parseJsonObject(request.body);
  if (!body) return reasonResponse(400, "bad_json");
  auto apiKey = stringField(*body, "api_key");
  auto code = stringField(*body, "code");
  auto name = stringField(*body, "device_name");
  auto uuid = stringField(*body, "uuid");
  if (!apiKey || !code || !name || !uuid || apiKey->empty() || uuid->empty()) {
    return reasonResponse(400, "bad_request");
  }
  RedeemResult r = s.store.redeem(*code, *uuid, *apiKey, *name, clientIp(request));
  switch (r.status) {
    case RedeemStatus::kOk:
      return jsonResponse(201, {{"uuid", *uuid}, {"categories", kCategories}});
    case RedeemStatus::kInvalidCode:
      return reasonResponse(404, "link_code_invalid");
    case RedeemStatus::kDeviceLimit:
      return reasonResponse(409, "device_limit");
    case RedeemStatus::kUuidInUse:
      return reasonResponse(409, "uuid_in_use");
    case RedeemStatus::kRateLimited: {
      HttpResponse out = jsonResponse(429, {{"reason", "ip_rate_limit"}, {"retry_after_seconds", r.retryAfterSeconds}});
      out.headers.emplace_back("Retry-After", std::to_string(r.retryAfterSeconds));
      return out;
    }
  }
  return reasonResponse(500, "internal");
}

HttpResponse state(const HttpRequest& request, const std::string& uuid, Service& s) {
  auto body = parseJsonObject(request.body);
  if (!body) return reasonResponse(400, "bad_json");
  auto on = body->find("on");
  if (on == body->end() || !on->is_boolean()) return reasonResponse(400, "bad_request");
  if (on->get<bool>()) {
    s.store.reportState(uuid, true);  // a resume tells nobody
    return emptyResponse(204);
  }
  if (auto minutes = body->find("pause_minutes"); minutes != body->end()) {
    if (!minutes->is_number_integer() || minutes->get<int64_t>() < 1 || minutes->get<int64_t>() > kMaxPauseMinutes) {
      return reasonResponse(400, "bad_pause_minutes");
    }
    TimedPauseResult r = s.store.startTimedPause(uuid, minutes->get<int64_t>());
    switch (r.status) {
      case TimedPauseStatus::kNotOffered:
        return reasonResponse(403, "timed_pause_off");
      case TimedPauseStatus::kAlreadyRunning:
        return jsonResponse(409, {{"pause_until", r.pauseUntil}, {"reason", "already_paused"}});
      case TimedPauseStatus::kUnknownDevice:
        return reasonResponse(401, "unauthorized");
      case TimedPauseStatus::kStarted:
        sendEmail(s, r.device, "timed_pause", minutes->get<int64_t>(), r.pauseUntil);
        return jsonResponse(200, {{"pause_until", r.pauseUntil}});
    }
  }
  auto reason = body->find("reason");
  if (reason != body->end() && !reason->is_string()) return reasonResponse(400, "bad_request");
  std::string why = reason == body->end() ? "" : reason->get<std::string>();
  std::optional<DeviceView> d = s.store.reportState(uuid, false);
  if (!d) return reasonResponse(401, "unauthorized");
  if (why.empty()) {
    sendEmail(s, *d, "pause");
  } else if (why == "uninstall") {
    sendEmail(s, *d, "uninstall");
  } else {
    sendEmail(s, *d, "stop", 0, 0, why);
  }
  return emptyResponse(204);
}

HttpResponse status(const std::string& uuid, Service& s) {
  std::optional<DeviceView> d = s.store.device(uuid);
  if (!d) return reasonResponse(404, "unknown_device");
  // "timed_pause" says whether the device may start timed pauses at all — the agent stores it as
  // whether to offer them — and "pause_until" the end of the one running now, 0 for none.
  return jsonResponse(200, {{"timed_pause", d->timedPauseEnabled}, {"pause_until", d->pauseUntil}});
}

HttpResponse uninstall(const std::string& uuid, Service& s) {
  RemoveResult r = s.store.uninstall(uuid);
  switch (r.status) {
    case RemoveStatus::kRemoved:
      sendEmail(s, r.device, "uninstall");
      return emptyResponse(204);
    case RemoveStatus::kLastDevice:
      return reasonResponse(409, "last_device");
    case RemoveStatus::kUnknownDevice:
      break;
  }
  return reasonResponse(404, "unknown_device");
}

HttpResponse blockedVolume(const HttpRequest& request, const std::string& uuid, Service& s) {
  // The agent only ever asks for a week in hours; anything else is a client this stand-in does not
  // pretend to serve.
  if (request.query("window").value_or("7d") != "7d" || request.query("bucket").value_or("hour") != "hour") {
    return reasonResponse(400, "unsupported_window");
  }
  std::optional<DeviceView> d = s.store.device(uuid);
  if (!d) return reasonResponse(404, "unknown_device");
  json buckets = json::array();
  for (const Bucket& b : s.store.blockedVolume(d->account)) buckets.push_back({{"start", b.start}, {"count", b.count}});
  return jsonResponse(200, {{"buckets", std::move(buckets)}});
}

struct Route {
  const char* resource;
  const char* method;
  // What an unknown UUID gets. A state report answers 401 like a wrong key; the read routes and
  // uninstall say 404. The agent treats the two alike ("device no longer on the account").
  int unknownStatus;
};
constexpr Route kRoutes[] = {
    {"state", "POST", 401},
    {"status", "GET", 404},
    {"uninstall", "POST", 404},
    {"blocked-volume", "GET", 404},
};

std::string bearerKey(const HttpRequest& request) {
  const std::string header = request.header("Authorization");
  std::string_view auth = trimSpace(header);
  if (auth.size() < 7 || toLower(auth.substr(0, 7)) != "bearer ") return "";
  return std::string(trimSpace(auth.substr(7)));
}

HttpResponse userRoute(const HttpRequest& request, const std::string& uuid, std::string_view resource, Service& s) {
  const Route* route = nullptr;
  for (const Route& r : kRoutes) {
    if (resource == r.resource) route = &r;
  }
  if (!route) return reasonResponse(404, "not_found");
  if (request.method != route->method) return methodNotAllowed(route->method);
  switch (s.store.authorize(uuid, bearerKey(request))) {
    case Auth::kOk:
      break;
    case Auth::kUnknownDevice:
      return route->unknownStatus == 401 ? reasonResponse(401, "unauthorized") : reasonResponse(404, "unknown_device");
    case Auth::kBadKey:
      return reasonResponse(401, "unauthorized");
  }
  if (resource == "state") return state(request, uuid, s);
  if (resource == "status") return status(uuid, s);
  if (resource == "uninstall") return uninstall(uuid, s);
  return blockedVolume(request, uuid, s);
}

}  // namespace

HttpResponse handleApi(const HttpRequest& request, Service& s) {
  std::vector<std::string_view> seg = pathSegments(request.path());
  // seg[0] is "v1".
  if (seg.size() == 3 && seg[1] == "devices" && seg[2] == "redeem") return redeem(request, s);
  if (seg.size() == 4 && seg[1] == "users" && !seg[2].empty()) return userRoute(request, std::string(seg[2]), seg[3], s);
  return reasonResponse(404, "not_found");
}

}  // namespace vorel::devservice
