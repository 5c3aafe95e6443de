#include "config/config.h"

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "base/crypto.h"
#include "base/files.h"
#include "base/log.h"
#include "base/text.h"
#include "platform/file_protection.h"

namespace vorel {
namespace {

// Document order is kept so that, among keys that differ only in letter case, the last one wins,
// just as the last of two identical keys does.
using Json = nlohmann::ordered_json;

constexpr bool kWindows = kWindowsPaths;

// The configuration is a few hundred bytes and the markers less; a file past this is damage.
constexpr size_t kMaxFileBytes = 1 << 20;
// Real files nest two levels. Deeper input is refused before it costs memory.
constexpr int kMaxDepth = 10000;

// ---------------------------------------------------------------------------------------------
// Paths

std::string programDataEnv() {
  const char* value = std::getenv("ProgramData");
  return value ? value : "";
}

std::string dataFilePath(std::string_view name) {
  return joinFor(folderOf(Path(), kWindows), name, kWindows);
}

// ---------------------------------------------------------------------------------------------
// Writing the configuration file

constexpr char kHex[] = "0123456789abcdef";

// A JSON string, HTML-safe: besides quote, backslash and control characters, the characters < > &
// and the JavaScript line breaks U+2028/U+2029 are escaped, and each byte of invalid UTF-8 becomes
// \ufffd, so the file is always valid UTF-8 whatever the strings held.
void appendJsonString(std::string& out, std::string_view s) {
  out += '"';
  for (size_t i = 0; i < s.size();) {
    uint8_t c = static_cast<uint8_t>(s[i]);
    if (c < 0x80) {
      if (c == '"' || c == '\\') {
        out += '\\';
        out += static_cast<char>(c);
      } else if (c == '\n') {
        out += "\\n";
      } else if (c == '\r') {
        out += "\\r";
      } else if (c == '\t') {
        out += "\\t";
      } else if (c < 0x20 || c == '<' || c == '>' || c == '&') {
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 15];
      } else {
        out += static_cast<char>(c);
      }
      ++i;
      continue;
    }
    uint32_t cp = 0;
    size_t n = decodeUtf8(s, i, &cp);
    if (n == 0) {
      out += "\\ufffd";
      ++i;  // one replacement per bad byte
    } else {
      if (cp == 0x2028 || cp == 0x2029) {
        out += cp == 0x2028 ? "\\u2028" : "\\u2029";
      } else {
        out.append(s.substr(i, n));
      }
      i += n;
    }
  }
  out += '"';
}

void appendList(std::string& out, const std::optional<std::vector<std::string>>& list) {
  if (!list) {
    out += "null";
  } else if (list->empty()) {
    out += "[]";
  } else {
    out += "[\n";
    for (size_t i = 0; i < list->size(); ++i) {
      out += "    ";
      appendJsonString(out, (*list)[i]);
      out += i + 1 < list->size() ? ",\n" : "\n";
    }
    out += "  ]";
  }
}

// ---------------------------------------------------------------------------------------------
// Reading JSON

std::string_view withoutExceptionTag(std::string_view what) {
  // "[json.exception.parse_error.101] parse error at ..." → "parse error at ..."
  if (what.starts_with("[json.exception.")) {
    size_t end = what.find("] ");
    if (end != std::string_view::npos) what.remove_prefix(end + 2);
  }
  return what;
}

struct TooDeep {};

// Parses `data` into `doc`; the error carries the parser's own message.
Error parseJson(std::string_view data, Json& doc) {
  try {
    doc = Json::parse(data, [](int depth, Json::parse_event_t, Json&) {
      if (depth > kMaxDepth) throw TooDeep{};
      return true;
    });
    return Error();
  } catch (const TooDeep&) {
    return errorf("nesting deeper than {} levels", kMaxDepth);
  } catch (const Json::exception& e) {
    return makeError(std::string(withoutExceptionTag(e.what())));
  }
}

bool equalFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The value of the field `name`: an exact key first, else the last key that matches it without
// regard to ASCII letter case. `key` is set to the key as written in the file.
const Json* findField(const Json& object, const std::string& name, std::string* key) {
  if (auto it = object.find(name); it != object.end()) {
    *key = it.key();
    return &*it;
  }
  const Json* found = nullptr;
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (equalFoldAscii(it.key(), name)) {
      *key = it.key();
      found = &*it;
    }
  }
  return found;
}

// A null leaves the field as it was; any other non-string is an error.
Error readString(const Json& object, const std::string& name, std::string& out) {
  std::string key;
  const Json* v = findField(object, name, &key);
  if (!v || v->is_null()) return Error();
  if (!v->is_string()) return errorf("{}: expected a string, got {}", quote(key), v->type_name());
  out = v->get_ref<const std::string&>();
  return Error();
}

// A null leaves the list unset; a null entry reads as an empty string, like a null string field.
Error readList(const Json& object, const std::string& name, std::optional<std::vector<std::string>>& out) {
  std::string key;
  const Json* v = findField(object, name, &key);
  if (!v || v->is_null()) return Error();
  if (!v->is_array()) return errorf("{}: expected a list of strings, got {}", quote(key), v->type_name());
  std::vector<std::string> list;
  list.reserve(v->size());
  for (size_t i = 0; i < v->size(); ++i) {
    const Json& entry = (*v)[i];
    if (entry.is_null()) {
      list.emplace_back();
    } else if (entry.is_string()) {
      list.push_back(entry.get_ref<const std::string&>());
    } else {
      return errorf("{}[{}]: expected a string, got {}", quote(key), i, entry.type_name());
    }
  }
  out = std::move(list);
  return Error();
}

Error decodeInto(std::string_view data, Config& c) {
  Json doc;
  if (Error err = parseJson(data, doc)) return err;
  if (!doc.is_object()) return errorf("expected a JSON object, got {}", doc.type_name());
  if (Error err = readString(doc, "server", c.Server)) return err;
  if (Error err = readString(doc, "uuid", c.UUID)) return err;
  if (Error err = readString(doc, "api_key", c.APIKey)) return err;
  if (Error err = readList(doc, "bootstrap_resolvers", c.BootstrapResolvers)) return err;
  if (Error err = readList(doc, "search_domains", c.SearchDomains)) return err;
  return readList(doc, "original_dns", c.OriginalDNS);
}

// A JSON integer that fits 64 signed bits; nullopt for anything else (fractions, strings, overflow).
std::optional<int64_t> jsonInt(const Json& v) {
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<int64_t>();
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// The probe-armed marker

// A signed 64-bit decimal with an optional sign and nothing else.
std::optional<int64_t> parseInt64(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);  // "+-5" then fails below or reads as negative
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Config

std::string Config::DoHURL() const { return "https://" + Server + "/v1/" + UUID; }
std::string Config::APIBase() const { return "https://" + Server; }
std::string Config::SentinelName() const { return "is-vorel." + Server + "."; }

Error Config::Save() const { return saveTo(Path()); }

Error prepareFolderOf(const std::string& path) {
  const std::string folder = folderOf(path, kWindows);
  if (Error err = makeDirs(folder, kFolderMode)) return err;
  // Every time, not only the first: a folder loosened since pairing is closed again.
  if (Error err = RestrictToAdmins(folder)) {
    return wrapf(err, "restrict {} to administrators: {}", folder, err);
  }
  return Error();
}

Error Config::saveTo(const std::string& path) const {
  if (Error err = prepareFolderOf(path)) return err;
  const std::string data = encodeConfig(*this);
  // The new content is complete and flushed under the temporary name before it replaces the old.
  return writeFileAtomic(path, data, kFileMode, path + ".tmp");
}

std::string joinFor(std::string_view dir, std::string_view name, bool windows) {
  if (!windows) return joinPath(dir, name);
  std::string out(dir);
  if (!out.empty() && out.back() != '\\' && out.back() != '/') out += '\\';
  out += name;
  return out;
}

std::string folderOf(std::string_view path, bool windows) {
  if (!windows) return dirName(path);
  size_t cut = path.find_last_of("\\/");
  if (cut == std::string_view::npos) return ".";
  // Keep the separator of a root ("C:\x" → "C:\"): "C:" alone would mean the drive's current folder.
  if (cut == 0 || (cut == 2 && path[1] == ':')) return std::string(path.substr(0, cut + 1));
  return std::string(path.substr(0, cut));
}

std::string dataFolderFor(std::string_view programData, bool windows) {
  if (programData.empty()) {
    // Linux has no ProgramData; the conventional home of a service's state replaces the whole
    // "<ProgramData>/Vorel".
    return windows ? "C:\\ProgramData\\Vorel" : "/var/lib/vorel";
  }
  return joinFor(programData, "Vorel", windows);
}

std::string configPathFor(std::string_view programData, bool windows) {
  return joinFor(dataFolderFor(programData, windows), "voreld.json", windows);
}

std::string Path() { return configPathFor(programDataEnv(), kWindows); }
std::string DataFolder() { return dataFolderFor(programDataEnv(), kWindows); }
std::string UninstallMarkerPath() { return dataFilePath(".uninstalling"); }
std::string PausedMarkerPath() { return dataFilePath("paused"); }
std::string ProbeArmedMarkerPath() { return dataFilePath("probe-armed"); }
std::string BrowserPolicyRecordPath() { return dataFilePath("browser-policies.json"); }
std::string AdminTokenPath() { return dataFilePath("admin-token"); }

Result<Config> Load() { return loadFrom(Path()); }

Result<Config> loadFrom(const std::string& path) {
  Result<std::string> data = readFile(path, kMaxFileBytes);
  if (!data) {
    // An oversized file is bad content, not a failed read. Every real read error goes back
    // unchanged so that a missing file stays recognisable.
    if (!data.error().is(fileTooLargeError())) return data.error();
    Error cause = wrapf(data.error(), "file is larger than {} bytes", kMaxFileBytes);
    return wrapf(cause, "parse {}: {}", path, cause);
  }
  Result<Config> config = decodeConfig(*data);
  if (!config) {
    Error cause = config.error();
    return wrapf(cause, "parse {}: {}", path, cause);
  }
  if (config->Server.empty() || config->UUID.empty() || config->APIKey.empty()) {
    return errorf("{} is incomplete — run `voreld pair` again", path);
  }
  return config;
}

std::string encodeConfig(const Config& c) {
  std::string out = "{\n";
  auto key = [&out](std::string_view name) {
    out += "  \"";
    out += name;
    out += "\": ";
  };
  key("server");
  appendJsonString(out, c.Server);
  out += ",\n";
  key("uuid");
  appendJsonString(out, c.UUID);
  out += ",\n";
  key("api_key");
  appendJsonString(out, c.APIKey);
  out += ",\n";
  key("bootstrap_resolvers");
  appendList(out, c.BootstrapResolvers);
  out += ",\n";
  key("search_domains");
  appendList(out, c.SearchDomains);
  out += ",\n";
  key("original_dns");
  appendList(out, c.OriginalDNS);
  out += "\n}";
  return out;
}

Result<Config> decodeConfig(std::string_view data) {
  Config config;
  Error err;
  try {
    err = decodeInto(data, config);
  } catch (const nlohmann::json::exception& e) {
    err = makeError(std::string(withoutExceptionTag(e.what())));
  }
  if (err) return err;
  return config;
}

// ---------------------------------------------------------------------------------------------
// Markers

std::string prefsPathFor(const std::string& pausedMarkerPath) {
  return joinFor(folderOf(pausedMarkerPath, kWindows), "pause-prefs", kWindows);
}

std::string leftoverOwedPathFor(const std::string& pausedMarkerPath) {
  return joinFor(folderOf(pausedMarkerPath, kWindows), "pause-owed", kWindows);
}

void writePausedMarker(const std::string& path, std::string_view content) {
  // Replaced whole or not at all: a write cut short by a full disk would leave an empty marker,
  // which a restart reads as a pause in force whose report was delivered.
  if (Error err = writeFileAtomic(path, content, kFileMode)) {
    logf("[agent] paused; marker not written ({}) — a restart would resume", err);
  }
}

bool pausedMarkerOwesReport(std::string_view markerBytes) { return markerBytes == kPausedUnreported; }

void clearPausedMarker(const std::string& path) {
  Error removed = removeFile(path);
  if (!removed) return;
  if (Error replaced = writeFileAtomic(path, kPausedEnded, kFileMode)) {
    logf("[agent] resumed; paused marker neither removed ({}) nor replaced ({}) — a restart would start paused",
         removed, replaced);
    return;
  }
  logf("[agent] resumed; paused marker could not be removed ({}), replaced by one that reads as resumed", removed);
}

bool pausedMarkerInForce(const Result<std::string>& marker) { return marker && *marker != kPausedEnded; }

std::string encodePausePrefs(const PausePrefs& prefs) {
  std::string out = "{";
  if (prefs.Minutes != 0) out += fmt::format("\"minutes\":{}", prefs.Minutes);
  if (prefs.Offered) out += out.size() > 1 ? ",\"offered\":true" : "\"offered\":true";
  out += '}';
  return out;
}

PausePrefs decodePausePrefs(std::string_view bytes) {
  try {
    Json doc;
    if (parseJson(bytes, doc) || !doc.is_object()) return {};
    PausePrefs prefs;
    std::string key;
    if (const Json* minutes = findField(doc, "minutes", &key); minutes && !minutes->is_null()) {
      std::optional<int64_t> value = jsonInt(*minutes);
      if (!value) return {};
      // Only the two lengths the service offers; any other number is ignored, not trusted.
      if (*value == 15 || *value == 60) prefs.Minutes = static_cast<int>(*value);
    }
    if (const Json* offered = findField(doc, "offered", &key); offered && !offered->is_null()) {
      if (!offered->is_boolean()) return {};
      prefs.Offered = offered->get<bool>();
    }
    return prefs;
  } catch (const nlohmann::json::exception&) {
    return {};
  }
}

PausePrefs loadPausePrefs(const std::string& path) {
  Result<std::string> data = readFile(path, kMaxFileBytes);
  if (!data) return {};
  return decodePausePrefs(*data);
}

std::string probeArmedID(std::string_view identity) {
  std::string input(kProbeArmedPrefix);
  input.append(identity);
  return sha256Hex(input);
}

std::string probeArmedToken(std::string_view identity, WallTime hit) {
  int64_t seconds = std::chrono::floor<std::chrono::seconds>(hit.time_since_epoch()).count();
  return fmt::format("v2 {} {}", probeArmedID(identity), seconds);
}

std::optional<WallTime> probeArmedLastHit(std::string_view markerBytes, std::string_view identity) {
  std::vector<std::string_view> fields = splitFields(markerBytes);
  if (fields.size() != 3 || fields[0] != "v2" || fields[1] != probeArmedID(identity)) return std::nullopt;
  std::optional<int64_t> seconds = parseInt64(fields[2]);
  if (!seconds || *seconds <= 0) return std::nullopt;
  // The wall clock counts nanoseconds in 64 bits (up to the year 2262); a later second cannot be a
  // real hit and would overflow the conversion.
  constexpr int64_t kMaxSeconds =
      std::chrono::duration_cast<std::chrono::seconds>(WallTime::duration::max()).count();
  if (*seconds > kMaxSeconds) return std::nullopt;
  return WallTime(std::chrono::seconds(*seconds));
}

}  // namespace vorel
