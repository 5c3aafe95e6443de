/*
 * Calls the manifest functions directly, without sockets, on requests built in code. Tables of
 * cases cover which requests count as manifest requests, what each kind of setting answers and
 * which control bodies are accepted. handleManifest runs against a FakeService, whose store is
 * then read back for breaches and counters. SCOPED_TRACE names the row in a failure, since the
 * rows of a table share their assertions.
 */
#include "devservice/packages.h"

#include <gtest/gtest.h>

#include "base/crypto.h"
#include "devservice/test_support.h"

namespace vorel::devservice {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// `more` goes after Host; without it the request is what the agent should send: a GET with no body
// and no headers of its own.
HttpRequest manifestRequest(std::string host, std::string target = "/latest.json", Headers more = {}) {
  Headers headers = {{"Host", std::move(host)}};
  headers.insert(headers.end(), more.begin(), more.end());
  return request("GET", std::move(target), "", std::move(headers));
}

TEST(DevPackages, TheManifestIsAnsweredForThePackageHostOnly) {
  Catalog catalog;
  struct Case {
    std::string host, target;
    bool want;
  } cases[] = {
      {"downloads.vorel.example", "/latest.json", true},
      {"Downloads.Vorel.Example:443", "/latest.json", true},
      {"downloads.vorel.example", "/latest.json?x=1", true},  // answered, and recorded as a breach
      {"dns.vorel.example", "/latest.json", false},
      {"", "/latest.json", false},
      {"downloads.vorel.example", "/latest.jsonx", false},
      {"downloads.vorel.example", "/v1/latest.json", false},
  };
  // Host is compared without its port and in any case, but the path must match exactly, so
  // "/latest.jsonx" and "/v1/latest.json" both fail.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host + c.target);
    EXPECT_EQ(isManifestRequest(manifestRequest(c.host, c.target), catalog), c.want);
  }
}

TEST(DevPackages, EachSettingsManifest) {
  const std::string msi = "vorel-1.2.0-x64.msi";
  const json linux = {{"version", "1.2.0"},
                      {"url", "https://downloads.vorel.example/vorel-1.2.0-amd64.deb"},
                      {"sha256", sha256Hex("vorel-1.2.0-amd64.deb")}};
  const json windows = {{"version", "1.2.0"}, {"url", "https://downloads.vorel.example/" + msi}, {"sha256", sha256Hex(msi)}};
  // Each faulty manifest is the good one with one Windows field replaced, so comparing whole
  // bodies also proves that nothing else changed.
  json badHash = windows;
  std::string upper = sha256Hex(msi);
  // toupper needs a value in the range of unsigned char; a negative char would be undefined
  // behaviour.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  badHash["sha256"] = upper;
  json foreign = windows;
  foreign["url"] = "https://downloads.elsewhere.example/" + msi;
  struct Case {
    ManifestKind kind;
    int status;
    json body;  // discarded: not JSON
  } cases[] = {
      {ManifestKind::kNone, 404, {{"reason", "not_found"}}},
      {ManifestKind::kNewer, 200, {{"linux", linux}, {"windows", windows}}},
      {ManifestKind::kBadHash, 200, {{"linux", linux}, {"windows", badHash}}},
      {ManifestKind::kForeignHost, 200, {{"linux", linux}, {"windows", foreign}}},
      {ManifestKind::kGarbage, 200, json(json::value_t::discarded)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.kind));
    HttpResponse r = manifestResponse(ManifestSetting{.kind = c.kind, .version = "1.2.0"}, "downloads.vorel.example");
    EXPECT_EQ(r.status, c.status);
    // Garbage is labelled as JSON too, so only parsing the body can tell it apart.
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    json body = bodyJson(r);
    // Discarded values are checked apart, since nlohmann's == does not treat two of them as equal.
    if (c.body.is_discarded()) {
      EXPECT_TRUE(body.is_discarded()) << r.body;
    } else {
      EXPECT_EQ(body, c.body);
    }
  }
}

TEST(DevPackages, RequestsAreCountedCheckedAndStalledAsSet) {
  FakeService f;
  Service s = f.service();
  f.store.setManifest({.kind = ManifestKind::kNewer, .version = "2.0", .stall = 1500ms});
  // handleManifest returns the stall without waiting, so the 1500 ms cost this test nothing.
  ManifestOutcome plain = handleManifest(manifestRequest("downloads.vorel.example"), s);
  EXPECT_EQ(plain.response.status, 200);
  EXPECT_EQ(plain.stall, 1500ms);
  EXPECT_EQ(plain.note, "manifest newer");
  EXPECT_EQ(bodyJson(plain.response)["windows"]["version"], "2.0");
  EXPECT_TRUE(f.store.breaches().empty());

  // One request that breaks several rules shows that checking goes on after the first breach. The
  // headers are reported in the checker's order, Authorization first, though they are sent the
  // other way round.
  HttpRequest agents = manifestRequest("downloads.vorel.example", "/latest.json?v=1",
                                       {{"X-Vorel-Device", "windows"}, {"Authorization", "Bearer k"}});
  agents.method = "POST";
  agents.body = "{}";
  handleManifest(agents, s);
  EXPECT_EQ(f.store.breaches(), (std::vector<std::string>{
                                    "GET /latest.json: method \"POST\", want GET",
                                    "GET /latest.json: unexpected query string",
                                    "GET /latest.json: unexpected body",
                                    "GET /latest.json: unexpected header Authorization",
                                    "GET /latest.json: unexpected header X-Vorel-Device",
                                }));
  // Both requests count, the one with breaches too.
  EXPECT_EQ(f.store.counters().manifestRequests, 2);
  EXPECT_EQ(f.store.counters().apiRequests, 0) << "not the service's API";
}

TEST(DevPackages, ParseManifestSetting) {
  // kind, version and stall default to what an empty body gives, so a row states only what it
  // changes.
  struct Case {
    const char* body;
    const char* error;  // nullptr: accepted
    ManifestKind kind = ManifestKind::kNone;
    const char* version = "1.0.0";
    std::chrono::milliseconds stall{0};
  } cases[] = {
      {"{}", nullptr},
      {R"({"manifest":"newer","version":"0.3","stall_seconds":2.5})", nullptr, ManifestKind::kNewer, "0.3", 2500ms},
      {R"({"manifest":"bad_hash"})", nullptr, ManifestKind::kBadHash},
      {R"({"manifest":"foreign_host"})", nullptr, ManifestKind::kForeignHost},
      {R"({"manifest":"garbage","version":null})", nullptr, ManifestKind::kGarbage},
      {R"({"manifest":"none"})", nullptr},
      {R"({"manifest":"newest"})", "manifest"},
      {R"({"manifest":1})", "manifest"},
      {R"({"version":""})", "version"},
      {R"({"version":1.2})", "version"},
      {R"({"stall_seconds":61})", "stall_seconds"},
      {R"({"stall_seconds":-1})", "stall_seconds"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    Result<ManifestSetting> got = parseManifestSetting(json::parse(c.body));
    if (c.error) {
      ASSERT_FALSE(got);
      // rfind(x, 0) can match only at position 0: the message must begin with the name of the bad
      // key.
      EXPECT_EQ(got.error().text().rfind(c.error, 0), 0u) << got.error().text();
      continue;
    }
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got->kind, c.kind);
    EXPECT_EQ(got->version, c.version);
    EXPECT_EQ(got->stall, c.stall);
  }
}

}  // namespace
}  // namespace vorel::devservice
