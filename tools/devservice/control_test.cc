#include "devservice/control.h"

#include <gtest/gtest.h>

#include "devservice/test_support.h"

namespace vorel::devservice {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

HttpResponse control(FakeService& f, const std::string& method, const std::string& target, const std::string& body = "") {
  return handleControl(request(method, target, body), f.store);
}

TEST(DevControl, HealthAndRouting) {
  FakeService f;
  struct Case {
    const char* method;
    const char* target;
    int status;
    const char* allow;
  } cases[] = {
      {"GET", "/control/health", 200, ""},
      {"POST", "/control/health", 405, "GET"},
      {"GET", "/control/codes", 405, "POST"},
      {"GET", "/control/faults", 405, "POST"},
      {"POST", "/control/counters", 405, "GET"},
      {"GET", "/control/devices/x/drop", 405, "POST"},
      {"GET", "/control/redeem-attempts", 405, "POST"},
      {"POST", "/control/breaches", 405, "GET"},
      {"GET", "/control/breaches/clear", 405, "POST"},
      {"GET", "/control/update-manifest", 405, "POST"},
      {"GET", "/control/nothing", 404, ""},
      {"GET", "/v1/users", 404, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    HttpResponse r = control(f, c.method, c.target);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.header("Allow"), c.allow);
  }
  EXPECT_EQ(bodyJson(control(f, "GET", "/control/health")), json({{"ok", true}}));
}

TEST(DevControl, CodesSetTheAccountAndItsLimit) {
  FakeService f;
  HttpResponse r = control(f, "POST", "/control/codes", R"({"account":"alice","device_limit":1})");
  ASSERT_EQ(r.status, 200);
  json body = bodyJson(r);
  EXPECT_TRUE(isCodeForm(body["code"].get<std::string>())) << body;
  EXPECT_EQ(body["expires_at"], 1700000000 + 600);
  EXPECT_EQ(f.store.redeem(body["code"].get<std::string>(), "u1", "k", "n", "ip").status, RedeemStatus::kOk);

  // A second code without a limit keeps the account's limit of one.
  std::string second = bodyJson(control(f, "POST", "/control/codes", R"({"account":"alice"})"))["code"];
  EXPECT_EQ(f.store.redeem(second, "u2", "k", "n", "ip").status, RedeemStatus::kDeviceLimit);
  // A new account starts at three.
  for (int i = 0; i < 4; ++i) {
    std::string code = bodyJson(control(f, "POST", "/control/codes", R"({"account":"bob"})"))["code"];
    EXPECT_EQ(f.store.redeem(code, "bob-" + std::to_string(i), "k", "n", "ip").status,
              i < 3 ? RedeemStatus::kOk : RedeemStatus::kDeviceLimit);
  }

  for (const char* bad : {"", "{}", R"({"account":""})", R"({"account":7})", R"({"account":"a","device_limit":0})",
                          R"({"account":"a","device_limit":"3"})"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(control(f, "POST", "/control/codes", bad).status, 400);
  }
}

TEST(DevControl, DeviceSwitches) {
  FakeService f;
  f.addDevice("alice", kUuid, "key-1");
  f.addDevice("alice", "other");
  const std::string base = std::string("/control/devices/") + kUuid;
  EXPECT_EQ(control(f, "POST", base + "/timed-pause", R"({"enabled":false})").status, 204);
  EXPECT_FALSE(f.store.device(kUuid)->timedPauseEnabled);
  EXPECT_EQ(f.store.startTimedPause(kUuid, 15).status, TimedPauseStatus::kNotOffered);
  EXPECT_EQ(control(f, "POST", base + "/timed-pause", R"({"enabled":true})").status, 204);
  EXPECT_EQ(f.store.startTimedPause(kUuid, 15).status, TimedPauseStatus::kStarted);
  EXPECT_EQ(control(f, "POST", base + "/timed-pause", R"({"enabled":"yes"})").status, 400);
  EXPECT_EQ(control(f, "POST", "/control/devices/nobody/timed-pause", R"({"enabled":true})").status, 404);

  EXPECT_EQ(control(f, "POST", base + "/drop").status, 204);
  EXPECT_FALSE(f.store.device(kUuid));
  EXPECT_EQ(f.store.authorize(kUuid, "key-1"), Auth::kUnknownDevice) << "its later requests are refused";
  EXPECT_TRUE(f.outboxLines().empty()) << "a drop e-mails nobody";
  EXPECT_EQ(control(f, "POST", base + "/drop").status, 404);
}

TEST(DevControl, ParseFaults) {
  struct Case {
    const char* body;
    const char* error;  // nullptr: accepted
    int doh, api;
    std::chrono::milliseconds stall;
    bool close;
    const char* sentinel;
    int answerId = -1;  // -1: off
    bool extraRecords = false;
    uint32_t soaTtl = 0;
    bool reset = false;
    std::chrono::milliseconds dohDelay{0};
  } cases[] = {
      {"{}", nullptr, 0, 0, 0ms, false, "192.0.2.42"},
      {R"({"doh_status":503,"api_status":500,"stall_seconds":20,"close_connections":true,"sentinel_address":"192.0.2.99"})",
       nullptr, 503, 500, 20s, true, "192.0.2.99"},
      {R"({"doh_answer_id":0,"sentinel_extra_records":true,"blocked_soa_ttl":30,"reset_mid_answer":true})",
       nullptr, 0, 0, 0ms, false, "192.0.2.42", 0, true, 30, true},
      {R"({"doh_answer_id":65535,"blocked_soa_ttl":2147483647})", nullptr, 0, 0, 0ms, false, "192.0.2.42", 65535, false, 2147483647},
      {R"({"doh_answer_id":65536})", "doh_answer_id", 0, 0, 0ms, false, ""},
      {R"({"doh_answer_id":-1})", "doh_answer_id", 0, 0, 0ms, false, ""},
      {R"({"blocked_soa_ttl":2147483648})", "blocked_soa_ttl", 0, 0, 0ms, false, ""},
      {R"({"blocked_soa_ttl":1.5})", "blocked_soa_ttl", 0, 0, 0ms, false, ""},
      {R"({"sentinel_extra_records":1})", "sentinel_extra_records", 0, 0, 0ms, false, ""},
      {R"({"reset_mid_answer":"yes"})", "reset_mid_answer", 0, 0, 0ms, false, ""},
      {R"({"stall_seconds":0.25})", nullptr, 0, 0, 250ms, false, "192.0.2.42"},
      {R"({"doh_delay_seconds":1.5})", nullptr, 0, 0, 0ms, false, "192.0.2.42", -1, false, 0, false, 1500ms},
      {R"({"doh_delay_seconds":-0.5})", "doh_delay_seconds", 0, 0, 0ms, false, ""},
      {R"({"doh_delay_seconds":"1"})", "doh_delay_seconds", 0, 0, 0ms, false, ""},
      {R"({"doh_status":null})", nullptr, 0, 0, 0ms, false, "192.0.2.42"},
      {R"({"doh_status":99})", "doh_status", 0, 0, 0ms, false, ""},
      {R"({"api_status":"500"})", "api_status", 0, 0, 0ms, false, ""},
      {R"({"stall_seconds":-1})", "stall_seconds", 0, 0, 0ms, false, ""},
      {R"({"close_connections":1})", "close_connections", 0, 0, 0ms, false, ""},
      {R"({"sentinel_address":"2001:db8::1"})", "sentinel_address", 0, 0, 0ms, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    auto f = parseFaults(json::parse(c.body));
    if (c.error) {
      ASSERT_FALSE(f);
      EXPECT_NE(f.error().text().find(c.error), std::string::npos) << f.error().text();
      continue;
    }
    ASSERT_TRUE(f) << f.error().text();
    EXPECT_EQ(f->dohStatus, c.doh);
    EXPECT_EQ(f->apiStatus, c.api);
    EXPECT_EQ(f->stall, c.stall);
    EXPECT_EQ(f->closeConnections, c.close);
    EXPECT_EQ(dns::formatIpv4(f->sentinelAddress), c.sentinel);
    EXPECT_EQ(f->dohAnswerId ? int{*f->dohAnswerId} : -1, c.answerId);
    EXPECT_EQ(f->sentinelExtraRecords, c.extraRecords);
    EXPECT_EQ(f->blockedSoaTtl, c.soaTtl);
    EXPECT_EQ(f->resetMidAnswer, c.reset);
    EXPECT_EQ(f->dohDelay, c.dohDelay);
  }
}

TEST(DevControl, Breaches) {
  FakeService f;
  EXPECT_EQ(bodyJson(control(f, "GET", "/control/breaches")), json::parse(R"({"breaches":[]})"));
  f.store.recordBreaches({"GET /v1/<uuid>: wrong method, want POST", "POST /v1/devices/redeem: missing key \"code\""});
  EXPECT_EQ(bodyJson(control(f, "GET", "/control/breaches")),
            json({{"breaches", {"GET /v1/<uuid>: wrong method, want POST", "POST /v1/devices/redeem: missing key \"code\""}}}));
  EXPECT_EQ(control(f, "POST", "/control/breaches/clear").status, 204);
  EXPECT_EQ(bodyJson(control(f, "GET", "/control/breaches")), json::parse(R"({"breaches":[]})"));
}

TEST(DevControl, RedeemAttempts) {
  FakeService f;
  for (const char* bad : {"", "{}", R"({"attempts":0})", R"({"attempts":"2"})", R"({"attempts":1.5})"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(control(f, "POST", "/control/redeem-attempts", bad).status, 400);
  }
  // Two wrong codes are within the default limit of five. Lowered to two, the limit is used up, so
  // even a right code is refused; raised to three, one more try goes through.
  EXPECT_EQ(f.store.redeem("ZZZZ-ZZZZ", kUuid, "k", "n", "ip").status, RedeemStatus::kInvalidCode);
  EXPECT_EQ(f.store.redeem("ZZZZ-ZZZZ", kUuid, "k", "n", "ip").status, RedeemStatus::kInvalidCode);
  ASSERT_EQ(control(f, "POST", "/control/redeem-attempts", R"({"attempts":2})").status, 204);
  RedeemResult r = f.store.redeem(f.store.mintCode("alice", std::nullopt).value().code, kUuid, "k", "n", "ip");
  EXPECT_EQ(r.status, RedeemStatus::kRateLimited);
  EXPECT_EQ(r.retryAfterSeconds, 600);
  ASSERT_EQ(control(f, "POST", "/control/redeem-attempts", R"({"attempts":3})").status, 204);
  EXPECT_EQ(f.store.redeem("ZZZZ-ZZZZ", kUuid, "k", "n", "ip").status, RedeemStatus::kInvalidCode);
}

TEST(DevControl, UpdateManifestReplacesTheWholeSetting) {
  FakeService f;
  ASSERT_EQ(control(f, "POST", "/control/update-manifest", R"({"manifest":"newer","version":"2.0","stall_seconds":1})").status,
            204);
  EXPECT_EQ(f.store.manifest().kind, ManifestKind::kNewer);
  EXPECT_EQ(f.store.manifest().stall, 1s);
  HttpResponse bad = control(f, "POST", "/control/update-manifest", R"({"manifest":"newest"})");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bodyJson(bad)["reason"], "bad_manifest");
  EXPECT_EQ(f.store.manifest().version, "2.0") << "a refused setting changes nothing";
  ASSERT_EQ(control(f, "POST", "/control/update-manifest", "{}").status, 204);
  EXPECT_EQ(f.store.manifest().kind, ManifestKind::kNone);
  EXPECT_EQ(f.store.manifest().version, "1.0.0");
  EXPECT_EQ(f.store.manifest().stall, 0s);
}

TEST(DevControl, FaultsReplaceTheWholeSet) {
  FakeService f;
  ASSERT_EQ(control(f, "POST", "/control/faults", R"({"doh_status":503,"close_connections":true})").status, 204);
  EXPECT_EQ(f.store.faults().dohStatus, 503);
  ASSERT_EQ(control(f, "POST", "/control/faults", R"({"api_status":502})").status, 204);
  EXPECT_EQ(f.store.faults().dohStatus, 0) << "keys left out are switched off";
  EXPECT_FALSE(f.store.faults().closeConnections);
  EXPECT_EQ(f.store.faults().apiStatus, 502);
  HttpResponse bad = control(f, "POST", "/control/faults", R"({"api_status":"x"})");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(f.store.faults().apiStatus, 502) << "a refused set changes nothing";
  ASSERT_EQ(control(f, "POST", "/control/faults", "{}").status, 204);
  EXPECT_EQ(f.store.faults().apiStatus, 0);
}

TEST(DevControl, Counters) {
  FakeService f;
  EXPECT_EQ(bodyJson(control(f, "GET", "/control/counters")),
            json::parse(R"({"doh_queries":0,"doh_by_device":{},"sentinel_queries":0,"blocked_by_account":{},)"
                        R"("api_requests":0,"last_device_header":"","manifest_requests":0,"devices":[]})"));
  f.addDevice("alice", kUuid, "key-1");
  Service s = f.service();
  f.clock.advance(5s);
  handleService(dohRequest(kUuid, dns::buildQuery("is-vorel.dns.vorel.example.", dns::type::kA, 1).value()), s);
  handleService(dohRequest(kUuid, dns::buildQuery("ads.example.", dns::type::kA, 2).value()), s);
  HttpRequest pause = authed("POST", std::string("/v1/users/") + kUuid + "/state", "key-1", R"({"on":false,"pause_minutes":15})");
  pause.headers.emplace_back("X-Vorel-Device", "windows");
  handleService(pause, s);
  f.store.setTimedPauseEnabled(kUuid, false);
  f.store.countManifest();
  EXPECT_EQ(bodyJson(control(f, "GET", "/control/counters")),
            json::parse(fmt::format(
                R"({{"doh_queries":2,"doh_by_device":{{"{0}":2}},"sentinel_queries":1,"blocked_by_account":{{"alice":1}},)"
                R"("api_requests":1,"last_device_header":"windows","manifest_requests":1,"devices":[{{"uuid":"{0}","account":"alice",)"
                R"("name":"PC {0}","last_seen":1700000005,"timed_pause_enabled":false,"pause_until":1700000905,"on":true}}]}})",
                kUuid)));
}

}  // namespace
}  // namespace vorel::devservice
