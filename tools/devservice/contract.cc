#include "devservice/contract.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <initializer_list>
#include <optional>
#include <span>

#include "base/text.h"
#include "dns/message.h"

namespace vorel::devservice {
namespace {

// ordered_json keeps the keys as they were sent, so their order can be checked.
using Json = nlohmann::ordered_json;

constexpr char kBlockedVolumeQuery[] = "window=7d&bucket=hour";
constexpr char kApiKeyForm[] = "43 characters of unpadded URL-safe Base64";
constexpr char kUuidForm[] = "a lower-case version 4 UUID";
// A breach names what was wrong; it does not copy a whole body or path.
constexpr size_t kShownLimit = 64;

std::string shown(std::string_view s) {
  if (s.size() <= kShownLimit) return quote(s);
  return quote(s.substr(0, kShownLimit)) + "…";
}

class Breaches {
 public:
  explicit Breaches(std::string prefix) : prefix_(std::move(prefix)) {}
  void add(std::string_view what) { list_.push_back(prefix_ + ": " + std::string(what)); }
  std::vector<std::string> take() && { return std::move(list_); }

 private:
  std::string prefix_;
  std::vector<std::string> list_;
};

enum class Kind { kDoH, kRedeem, kState, kStatus, kUninstall, kBlockedVolume };
enum class Body { kNone, kJson, kDns };

struct RouteRule {
  Kind kind;
  const char* resource;  // the last path segment of a route under /v1/users/<uuid>/
  const char* method;
  Body body;
  const char* query;  // the one query string the route takes; nullptr: none at all
};

constexpr RouteRule kDoHRoute{Kind::kDoH, "", "POST", Body::kDns, nullptr};
constexpr RouteRule kRedeemRoute{Kind::kRedeem, "", "POST", Body::kJson, nullptr};
constexpr RouteRule kUserRoutes[] = {
    {Kind::kState, "state", "POST", Body::kJson, nullptr},
    {Kind::kStatus, "status", "GET", Body::kNone, nullptr},
    {Kind::kUninstall, "uninstall", "POST", Body::kNone, nullptr},
    {Kind::kBlockedVolume, "blocked-volume", "GET", Body::kNone, kBlockedVolumeQuery},
};

// --- headers

std::vector<std::string_view> headerValues(const HttpRequest& r, std::string_view name) {
  std::vector<std::string_view> out;
  for (const auto& [key, value] : r.headers) {
    if (key.size() == name.size() && toLower(key) == toLower(name)) out.push_back(value);
  }
  return out;
}

// The header's value; a breach when it is missing or sent more than once (the first one is
// checked further).
std::optional<std::string_view> oneHeader(Breaches& b, const HttpRequest& r, std::string_view name) {
  std::vector<std::string_view> values = headerValues(r, name);
  if (values.empty()) {
    b.add(fmt::format("missing header {}", name));
    return std::nullopt;
  }
  if (values.size() > 1) b.add(fmt::format("header {} sent {} times", name, values.size()));
  return values.front();
}

void exactHeader(Breaches& b, const HttpRequest& r, std::string_view name, std::string_view want) {
  std::optional<std::string_view> v = oneHeader(b, r, name);
  if (v && *v != want) b.add(fmt::format("header {} is {}, want {}", name, shown(*v), quote(want)));
}

void noHeader(Breaches& b, const HttpRequest& r, std::string_view name) {
  if (!headerValues(r, name).empty()) b.add(fmt::format("unexpected header {}", name));
}

// "Bearer <key>": that scheme in that case, one space, the key and nothing around it. The service
// itself still takes looser forms, so only the breach shows an agent that sends them.
void checkBearer(Breaches& b, std::string_view value) {
  const std::string_view trimmed = trimSpace(value);
  if (trimmed.size() != value.size()) b.add("header Authorization has white space around it");
  const size_t gap = trimmed.find_first_of(" \t");
  const std::string_view scheme = trimmed.substr(0, gap);
  const std::string_view rest = gap == std::string_view::npos ? std::string_view() : trimmed.substr(gap);
  const std::string_view key = trimSpace(rest);
  if (scheme != "Bearer") b.add(fmt::format("header Authorization: scheme {}, want \"Bearer\"", shown(scheme)));
  if (key.empty()) {
    b.add("header Authorization: no key");
    return;
  }
  if (rest.size() != key.size() + 1 || rest[0] != ' ') {
    b.add("header Authorization: want one space between \"Bearer\" and the key");
  }
  if (!isApiKey(key)) b.add(fmt::format("header Authorization: the key is not {}", kApiKeyForm));
}

void checkQuery(Breaches& b, std::string_view target, const char* want) {
  const size_t mark = target.find('?');
  if (!want) {
    if (mark != std::string_view::npos) b.add(fmt::format("unexpected query string {}", shown(target.substr(mark + 1))));
    return;
  }
  if (mark == std::string_view::npos) {
    b.add(fmt::format("no query string, want {}", quote(want)));
  } else if (target.substr(mark + 1) != want) {
    b.add(fmt::format("query string {}, want {}", shown(target.substr(mark + 1)), quote(want)));
  }
}

// --- JSON bodies

enum class Type { kString, kBoolean, kInteger };

struct Field {
  const char* key;
  Type type;
  bool required = true;
};

const char* wanted(Type t) {
  switch (t) {
    case Type::kString: return "a string";
    case Type::kBoolean: return "true or false";
    case Type::kInteger: return "an integer";
  }
  return "";
}

bool hasType(const Json& v, Type t) {
  switch (t) {
    case Type::kString: return v.is_string();
    case Type::kBoolean: return v.is_boolean();
    case Type::kInteger: return v.is_number_integer();
  }
  return false;
}

const char* kindOf(const Json& v) {
  if (v.is_string()) return "a string";
  if (v.is_boolean()) return "a boolean";
  if (v.is_number_integer()) return "an integer";
  if (v.is_number()) return "a number with a fraction";
  if (v.is_null()) return "null";
  if (v.is_array()) return "an array";
  return "an object";
}

// The body as a JSON object, with a breach for anything else and for keys sent twice or out of
// byte order (the agent's JSON library writes them sorted, so either is a body built by hand).
std::optional<Json> jsonObject(Breaches& b, std::string_view body) {
  std::vector<std::string> keys;  // the object's own keys as sent, repeats included
  Json::parser_callback_t collect = [&keys](int depth, Json::parse_event_t event, Json& parsed) {
    if (event == Json::parse_event_t::key && depth == 1) keys.push_back(parsed.get<std::string>());
    return true;
  };
  Json j = Json::parse(body, collect, /*allow_exceptions=*/false);
  if (j.is_discarded() || !j.is_object()) {
    b.add("body is not a JSON object");
    return std::nullopt;
  }
  std::vector<std::string> sorted = keys;
  std::sort(sorted.begin(), sorted.end());
  for (auto it = sorted.begin(); (it = std::adjacent_find(it, sorted.end())) != sorted.end();) {
    b.add(fmt::format("key {} sent more than once", shown(*it)));
    it = std::upper_bound(it, sorted.end(), *it);
  }
  for (size_t i = 1; i < keys.size(); ++i) {
    if (keys[i] < keys[i - 1]) {
      b.add(fmt::format("keys out of order: {} after {}", shown(keys[i]), shown(keys[i - 1])));
      break;
    }
  }
  return j;
}

// No key beyond `fields`, each required one present, each of its type.
void checkFields(Breaches& b, const Json& j, std::initializer_list<Field> fields) {
  for (auto it = j.begin(); it != j.end(); ++it) {
    const bool known = std::any_of(fields.begin(), fields.end(), [&](const Field& f) { return it.key() == f.key; });
    if (!known) b.add(fmt::format("unexpected key {}", shown(it.key())));
  }
  for (const Field& f : fields) {
    auto it = j.find(f.key);
    if (it == j.end()) {
      if (f.required) b.add(fmt::format("missing key {}", quote(f.key)));
    } else if (!hasType(*it, f.type)) {
      b.add(fmt::format("key {} is {}, want {}", quote(f.key), kindOf(*it), wanted(f.type)));
    }
  }
}

// The key's text when it holds a string.
const std::string* stringAt(const Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
}

void checkNotEmpty(Breaches& b, const Json& j, const char* key) {
  if (const std::string* s = stringAt(j, key); s && s->empty()) b.add(fmt::format("key {} is empty", quote(key)));
}

void checkRedeemBody(Breaches& b, const Json& j) {
  checkFields(b, j, {{"api_key", Type::kString}, {"code", Type::kString}, {"device_name", Type::kString}, {"uuid", Type::kString}});
  if (const std::string* key = stringAt(j, "api_key"); key && !isApiKey(*key)) {
    b.add(fmt::format("key \"api_key\" is not {}", kApiKeyForm));
  }
  checkNotEmpty(b, j, "code");
  checkNotEmpty(b, j, "device_name");
  if (const std::string* uuid = stringAt(j, "uuid"); uuid && !isUuidV4(*uuid)) {
    b.add(fmt::format("key \"uuid\" is not {}", kUuidForm));
  }
}

// A stop and a timed pause are reports of "off"; "on": true beside their keys is a mixed-up body.
void checkOff(Breaches& b, const Json& j, const char* beside) {
  auto on = j.find("on");
  if (on != j.end() && on->is_boolean() && on->get<bool>()) {
    b.add(fmt::format("key \"on\" is true beside {}, want false", quote(beside)));
  }
}

// One of {"on"}, {"on": false, "reason"}, {"on": false, "pause_minutes", "tz"?}: the shape is told
// by its distinctive key, and each shape allows only its own keys.
void checkStateBody(Breaches& b, const Json& j) {
  if (j.contains("pause_minutes")) {
    checkFields(b, j, {{"on", Type::kBoolean}, {"pause_minutes", Type::kInteger}, {"tz", Type::kString, false}});
    checkOff(b, j, "pause_minutes");
    // The agent leaves "tz" out when it has no zone name rather than sending it empty.
    if (const std::string* tz = stringAt(j, "tz"); tz && tz->empty()) b.add("key \"tz\" is empty (leave it out instead)");
  } else if (j.contains("reason")) {
    checkFields(b, j, {{"on", Type::kBoolean}, {"reason", Type::kString}});
    checkOff(b, j, "reason");
    checkNotEmpty(b, j, "reason");
  } else {
    checkFields(b, j, {{"on", Type::kBoolean}});
  }
}

void checkDnsBody(Breaches& b, std::string_view body) {
  std::span<const uint8_t> wire(reinterpret_cast<const uint8_t*>(body.data()), body.size());
  auto m = dns::Message::parse(wire);
  if (!m) {
    b.add(fmt::format("body is not a DNS message ({})", m.error().text()));
  } else if (m->qr()) {
    b.add("body is a DNS response, not a query");
  } else if (m->questionCount() != 1) {
    b.add(fmt::format("body has {} questions, want 1", m->questionCount()));
  }
}

}  // namespace

bool isUuidV4(std::string_view s) {
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return s[14] == '4' && std::string_view("89ab").find(s[19]) != std::string_view::npos;
}

bool isApiKey(std::string_view s) {
  return s.size() == 43 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
         });
}

std::vector<std::string> contractBreaches(const HttpRequest& r) {
  const std::vector<std::string_view> seg = pathSegments(r.path());
  if (seg.empty() || seg[0] != "v1") return {};
  const RouteRule* rule = nullptr;
  std::string route;
  std::optional<std::string_view> pathUuid;
  if (seg.size() == 2 && !seg[1].empty()) {
    rule = &kDoHRoute;
    route = "/v1/<uuid>";
    pathUuid = seg[1];
  } else if (seg.size() == 3 && seg[1] == "devices" && seg[2] == "redeem") {
    rule = &kRedeemRoute;
    route = "/v1/devices/redeem";
  } else if (seg.size() == 4 && seg[1] == "users") {
    for (const RouteRule& s : kUserRoutes) {
      if (seg[3] == s.resource) rule = &s;
    }
    route = "/v1/users/<uuid>/" + std::string(seg[3]);
    pathUuid = seg[2];
  }
  if (!rule) {
    const std::string_view path = r.path();
    Breaches b(r.method + " " + std::string(path.substr(0, kShownLimit)) + (path.size() > kShownLimit ? "…" : ""));
    b.add("no such route");
    return std::move(b).take();
  }

  Breaches b(r.method + " " + route);
  // The rest of the rules are about the right method's request; one breach says enough.
  if (r.method != rule->method) {
    b.add(fmt::format("wrong method, want {}", rule->method));
    return std::move(b).take();
  }
  if (pathUuid && !isUuidV4(*pathUuid)) b.add(fmt::format("path UUID {} is not {}", shown(*pathUuid), kUuidForm));
  checkQuery(b, r.target, rule->query);

  if (rule->kind == Kind::kDoH) {
    // The device is named by the path alone: a key or a device kind would only leak it twice.
    exactHeader(b, r, "Content-Type", "application/dns-message");
    exactHeader(b, r, "Accept", "application/dns-message");
    noHeader(b, r, "Authorization");
    noHeader(b, r, "X-Vorel-Device");
    checkDnsBody(b, r.body);
    return std::move(b).take();
  }

  if (std::optional<std::string_view> device = oneHeader(b, r, "X-Vorel-Device");
      device && *device != "windows" && *device != "linux") {
    b.add(fmt::format("header X-Vorel-Device is {}, want \"windows\" or \"linux\"", shown(*device)));
  }
  if (rule->kind == Kind::kRedeem) {
    noHeader(b, r, "Authorization");  // the key is being registered, not shown
  } else if (std::optional<std::string_view> auth = oneHeader(b, r, "Authorization")) {
    checkBearer(b, *auth);
  }
  if (rule->body == Body::kJson) {
    exactHeader(b, r, "Content-Type", "application/json");
    if (std::optional<Json> j = jsonObject(b, r.body)) {
      if (rule->kind == Kind::kRedeem) {
        checkRedeemBody(b, *j);
      } else {
        checkStateBody(b, *j);
      }
    }
  } else {
    noHeader(b, r, "Content-Type");
    if (!r.body.empty()) b.add(fmt::format("unexpected body ({} bytes)", r.body.size()));
  }
  return std::move(b).take();
}

}  // namespace vorel::devservice
