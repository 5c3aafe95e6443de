// A whole service in memory for the handler tests: a FakeClock, a Store, an outbox file in a
// temporary folder, and a catalog with a small blocklist and zone. Helpers build requests, pair
// devices the way the agent does, and read the outbox back.
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/files.h"
#include "base/testing.h"
#include "devservice/service.h"
#include "dns/build.h"

namespace vorel::devservice {

// The device every single-device test pairs.
inline constexpr char kUuid[] = "0b7e4c1e-5a4f-4d3c-9a2b-1c2d3e4f5a6b";

inline constexpr char kBlocklistText[] = "# test list\nAds.Example\nblocked.test.\n";
inline constexpr char kZoneText[] =
    "www.zone.test A 192.0.2.10\n"
    "www.zone.test A 192.0.2.11 60\n"
    "ads.example A 192.0.2.66\n";

struct FakeService {
  explicit FakeService(StoreSettings settings = {}) : store(clock, settings) {
    outbox = std::move(Outbox::open(dir.file("outbox.jsonl")).value());
    catalog.host = "dns.vorel.example";
    catalog.blocklist = Blocklist::parse(kBlocklistText).value();
    catalog.zone = Zone::parse(kZoneText).value();
  }

  Service service() { return Service{store, *outbox, catalog}; }

  // Pairs a device as the agent would, through the store, and returns its UUID.
  std::string addDevice(const std::string& account, const std::string& uuid, const std::string& key = "key-1",
                        int64_t limit = 3) {
    auto code = store.mintCode(account, limit);
    EXPECT_TRUE(code);
    EXPECT_EQ(store.redeem(code->code, uuid, key, "PC " + uuid, "192.0.2.200").status, RedeemStatus::kOk);
    return uuid;
  }

  // Every line of the outbox so far, parsed.
  std::vector<nlohmann::json> outboxLines() const {
    std::vector<nlohmann::json> out;
    std::istringstream in(readFile(dir.file("outbox.jsonl")).value());
    for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
    return out;
  }

  FakeClock clock;
  TempDir dir;
  Store store;
  std::unique_ptr<Outbox> outbox;
  Catalog catalog;
};

// "XXXX-XXXX" of the pairing-code alphabet (no 0, O, 1, I). Written out rather than as a
// std::regex, which GCC 12's sanitizer builds warn about.
inline bool isCodeForm(const std::string& code) {
  static constexpr std::string_view kAlphabet = "23456789ABCDEFGHJKLMNPQRSTUVWXYZ";
  if (code.size() != 9 || code[4] != '-') return false;
  for (size_t i = 0; i < code.size(); ++i) {
    if (i != 4 && kAlphabet.find(code[i]) == std::string_view::npos) return false;
  }
  return true;
}

inline HttpRequest request(std::string method, std::string target, std::string body = "", Headers headers = {}) {
  return HttpRequest{std::move(method), std::move(target), std::move(headers), std::move(body), "127.0.0.1"};
}

inline HttpRequest authed(std::string method, std::string target, const std::string& key, std::string body = "") {
  return request(std::move(method), std::move(target), std::move(body), {{"Authorization", "Bearer " + key}});
}

inline nlohmann::json bodyJson(const HttpResponse& r) {
  return nlohmann::json::parse(r.body, nullptr, false);
}

inline std::string asBody(const dns::Bytes& b) { return std::string(b.begin(), b.end()); }

inline HttpRequest dohRequest(const std::string& uuid, const dns::Bytes& query) {
  return request("POST", "/v1/" + uuid, asBody(query), {{"Content-Type", "application/dns-message"}});
}

}  // namespace vorel::devservice
