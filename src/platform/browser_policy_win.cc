// Browser policies on Windows: values under HKLM\SOFTWARE\Policies, where each browser reads its
// machine policies (the same place Group Policy writes). A value is text "sz:<text>" or
// "dword:<number>" for the pure plans; a value of any other type is someone else's, left alone.
// The keys are written for every browser, not only those installed.
#include <windows.h>

#include "platform/browser_policy.h"
#include "platform/win_internal.h"

namespace vorel {
namespace {

constexpr REGSAM kView = KEY_WOW64_64KEY;

std::vector<BrowserPolicy> windowsPolicies() {
  auto value = [](const char* browser, const char* key, const char* name, const char* data) {
    return BrowserPolicy{
        .browser = browser, .where = std::string(key) + "|" + name, .parent = "", .key = "", .value = data};
  };
  return {
      value("Google Chrome", "SOFTWARE\\Policies\\Google\\Chrome", "DnsOverHttpsMode", "sz:off"),
      value("Microsoft Edge", "SOFTWARE\\Policies\\Microsoft\\Edge", "DnsOverHttpsMode", "sz:off"),
      value("Brave", "SOFTWARE\\Policies\\BraveSoftware\\Brave", "DnsOverHttpsMode", "sz:off"),
      value("Chromium", "SOFTWARE\\Policies\\Chromium", "DnsOverHttpsMode", "sz:off"),
      value("Firefox", "SOFTWARE\\Policies\\Mozilla\\Firefox\\DNSOverHTTPS", "Enabled", "dword:0"),
      value("Firefox", "SOFTWARE\\Policies\\Mozilla\\Firefox\\DNSOverHTTPS", "Locked", "dword:1"),
  };
}

struct ValuePlace {
  std::wstring key, name;
};

ValuePlace placeOf(const std::string& where) {
  const size_t bar = where.rfind('|');
  return {win::widen(where.substr(0, bar)), win::widen(bar == std::string::npos ? "" : where.substr(bar + 1))};
}

PolicySpot readSpot(const BrowserPolicy& p) {
  PolicySpot spot{.policy = p, .current = std::nullopt, .unreadable = Error()};
  const ValuePlace place = placeOf(p.where);
  DWORD type = 0, size = 0;
  LONG rc = ::RegGetValueW(HKEY_LOCAL_MACHINE, place.key.c_str(), place.name.c_str(), RRF_RT_ANY | RRF_NOEXPAND,
                           &type, nullptr, &size);
  if (rc == ERROR_FILE_NOT_FOUND || rc == ERROR_PATH_NOT_FOUND) return spot;
  if (rc != ERROR_SUCCESS) {
    spot.unreadable = win::systemError("read", p.where, rc);
    return spot;
  }
  std::vector<unsigned char> data(size + sizeof(wchar_t));
  rc = ::RegGetValueW(HKEY_LOCAL_MACHINE, place.key.c_str(), place.name.c_str(), RRF_RT_ANY | RRF_NOEXPAND, &type,
                      data.data(), &size);
  if (rc != ERROR_SUCCESS) {
    spot.unreadable = win::systemError("read", p.where, rc);
    return spot;
  }
  if (type == REG_SZ) {
    std::wstring text(reinterpret_cast<const wchar_t*>(data.data()), size / sizeof(wchar_t));
    while (!text.empty() && text.back() == L'\0') text.pop_back();
    spot.current = "sz:" + win::narrow(text);
  } else if (type == REG_DWORD && size == sizeof(DWORD)) {
    DWORD n = 0;
    memcpy(&n, data.data(), sizeof n);
    spot.current = "dword:" + std::to_string(n);
  } else {
    spot.current = "type" + std::to_string(type) + ":";
  }
  return spot;
}

// Opens the key, creating each missing level on the way so that it knows which it made.
Result<std::vector<std::string>> createKey(const std::wstring& key, HKEY& out) {
  std::vector<std::string> created;
  HKEY parent = HKEY_LOCAL_MACHINE;
  size_t from = 0;
  for (;;) {
    const size_t slash = key.find(L'\\', from);
    const std::wstring path = key.substr(0, slash);
    HKEY next = nullptr;
    DWORD disposition = 0;
    LONG rc = ::RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                KEY_SET_VALUE | KEY_QUERY_VALUE | kView, nullptr, &next, &disposition);
    if (parent != HKEY_LOCAL_MACHINE) ::RegCloseKey(parent);
    if (rc != ERROR_SUCCESS) return win::systemError("create key", win::narrow(path), rc);
    if (disposition == REG_CREATED_NEW_KEY) created.push_back(win::narrow(path));
    parent = next;
    if (slash == std::wstring::npos) break;
    from = slash + 1;
  }
  out = parent;
  return created;
}

// An empty key that a write of ours created goes again; a key with anything in it is someone else's.
void removeIfEmpty(const std::string& key) {
  const std::wstring wide = win::widen(key);
  HKEY h = nullptr;
  if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, wide.c_str(), 0, KEY_QUERY_VALUE | kView, &h) != ERROR_SUCCESS) return;
  DWORD subkeys = 0, values = 0;
  LONG rc = ::RegQueryInfoKeyW(h, nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr, &values, nullptr, nullptr,
                               nullptr, nullptr);
  ::RegCloseKey(h);
  if (rc == ERROR_SUCCESS && subkeys == 0 && values == 0) ::RegDeleteKeyExW(HKEY_LOCAL_MACHINE, wide.c_str(), kView, 0);
}

Result<std::vector<std::string>> writeSpot(const PolicyWrite& w) {
  const ValuePlace place = placeOf(w.where);
  if (!w.content) {
    HKEY h = nullptr;
    LONG rc = ::RegOpenKeyExW(HKEY_LOCAL_MACHINE, place.key.c_str(), 0, KEY_SET_VALUE | kView, &h);
    if (rc == ERROR_SUCCESS) {
      rc = ::RegDeleteValueW(h, place.name.c_str());
      ::RegCloseKey(h);
    }
    if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND && rc != ERROR_PATH_NOT_FOUND) {
      return win::systemError("delete", w.where, rc);
    }
    return std::vector<std::string>{};
  }
  const std::string& content = *w.content;
  HKEY h = nullptr;
  Result<std::vector<std::string>> created = createKey(place.key, h);
  if (!created) return created.error();
  LONG rc = ERROR_INVALID_DATA;
  if (content.starts_with("sz:")) {
    const std::wstring text = win::widen(std::string_view(content).substr(3));
    rc = ::RegSetValueExW(h, place.name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                          static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
  } else if (content.starts_with("dword:")) {
    const DWORD n = static_cast<DWORD>(std::stoul(content.substr(6)));
    rc = ::RegSetValueExW(h, place.name.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&n), sizeof n);
  }
  ::RegCloseKey(h);
  if (rc != ERROR_SUCCESS) return win::systemError("write", w.where, rc);
  return created;
}

}  // namespace

PolicyStore systemPolicyPlaces() {
  return PolicyStore{
      .policies = windowsPolicies(),
      .read = readSpot,
      .write = writeSpot,
      .removeIfEmpty = removeIfEmpty,
  };
}

}  // namespace vorel
