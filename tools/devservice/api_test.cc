/*
 * Runs the API's routes against an in-memory fixture and checks status, body, stored state and
 * e-mails. Most tests call handleApi through api(), which skips the counting and the status fault;
 * the last one goes through handleService to cover both. State lives in the FakeService, so calls
 * on one fixture build on each other, while table-driven cases make a new one per row. Time moves
 * only when a test advances the fixture's clock, which is what lets expected times be exact
 * numbers counted from 1700000000.
 */
#include "devservice/api.h"

#include <gtest/gtest.h>

#include "base/text.h"
#include "devservice/test_support.h"

namespace vorel::devservice {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

const char kOther[] = "5d1f0a9e-8b7c-4e6d-a5f4-3e2d1c0b9a87";

// The Service is rebuilt for each call, yet a device added or a code spent in one call is seen by
// the next, because that state stays in `f`.
HttpResponse api(FakeService& f, const HttpRequest& r) {
  Service s = f.service();
  return handleApi(r, s);
}

// The key is derived from the UUID, so a test can work out which key a redeemed device must answer
// to. It is not in the agent's real 43-character form; handleApi takes it all the same.
std::string redeemBody(const std::string& code, const std::string& uuid) {
  return json{{"api_key", "key-" + uuid}, {"code", code}, {"device_name", "Study PC"}, {"uuid", uuid}}.dump();
}

TEST(DevApi, RedeemOutcomes) {
  struct Case {
    const char* name;
    // The minted code is known only once the case runs, so the row holds a function that turns it
    // into the code to send. It is a plain function pointer, so these lambdas can't capture
    // anything.
    std::string (*code)(const std::string& minted);
    int64_t waitSeconds;  // between minting and redeeming
    int devicesBefore;    // already on the account, whose limit is 2
    bool usedBefore;      // the code was redeemed once already
    // The UUID sent with the redeem. kOther clashes with the device that devicesBefore adds first,
    // which is how the "uuid taken" row gets its conflict.
    const char* uuid;
    int status;
    const char* reason;  // nullptr: the 201 body
  } cases[] = {
      {"ok", [](const std::string& c) { return c; }, 0, 0, false, kUuid, 201, nullptr},
      {"lower case, no dash", [](const std::string& c) { return toLower(c.substr(0, 4) + c.substr(5)); }, 0, 0, false, kUuid, 201, nullptr},
      {"last second", [](const std::string& c) { return c; }, 599, 0, false, kUuid, 201, nullptr},
      {"wrong code", [](const std::string&) { return std::string("ZZZZ-ZZZZ"); }, 0, 0, false, kUuid, 404, "link_code_invalid"},
      {"expired after 10 minutes", [](const std::string& c) { return c; }, 600, 0, false, kUuid, 404, "link_code_invalid"},
      {"used before", [](const std::string& c) { return c; }, 0, 0, true, kUuid, 404, "link_code_invalid"},
      {"at the device limit", [](const std::string& c) { return c; }, 0, 2, false, kUuid, 409, "device_limit"},
      {"uuid taken", [](const std::string& c) { return c; }, 0, 1, false, kOther, 409, "uuid_in_use"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeService f;
    // The two conditions add up: 1 gives one device and leaves a slot free under the limit of 2,
    // so a refusal there is about the UUID; 2 fills the account, and the redeem uses a UUID not
    // yet taken, so that refusal is about the limit.
    if (c.devicesBefore >= 1) f.addDevice("alice", kOther, "k", 2);
    if (c.devicesBefore >= 2) f.addDevice("alice", "third-device", "k", 2);
    std::string minted = f.store.mintCode("alice", 2).value().code;
    // The first redeem uses another UUID and takes only one of the two slots. The second attempt
    // can then fail for no other reason than the spent code.
    if (c.usedBefore) {
      ASSERT_EQ(api(f, request("POST", "/v1/devices/redeem", redeemBody(minted, "first"))).status, 201);
    }
    // The clock moves after minting, so the wait is the code's age: at 599 seconds it still works,
    // at 600 it is refused.
    f.clock.advance(std::chrono::seconds(c.waitSeconds));
    HttpResponse r = api(f, request("POST", "/v1/devices/redeem", redeemBody(c.code(minted), c.uuid)));
    EXPECT_EQ(r.status, c.status);
    json body = bodyJson(r);
    // The whole body is compared, so an extra key in a refusal fails the test as much as a wrong
    // reason.
    if (c.reason) {
      EXPECT_EQ(body, json({{"reason", c.reason}}));
      continue;
    }
    EXPECT_EQ(body, json({{"uuid", c.uuid}, {"categories", 7}}));
    // The answer alone does not prove the pairing was stored, so the device is read back from the
    // store along with its account, name and key.
    auto d = f.store.device(c.uuid);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->account, "alice");
    EXPECT_EQ(d->name, "Study PC");
    EXPECT_EQ(f.store.authorize(c.uuid, std::string("key-") + c.uuid), Auth::kOk) << "the device's own API key";
  }
}

// No code is minted here, so a body that slipped past the shape checks would get the 404 of an
// unknown code and not the expected 400.
TEST(DevApi, RedeemRefusesBadBodies) {
  struct Case {
    const char* name;
    const char* method;
    std::string body;
    int status;
  } cases[] = {
      {"not JSON", "POST", "{\"code\":", 400},
      {"an array", "POST", "[]", 400},
      {"no uuid", "POST", R"({"api_key":"k","code":"ABCD-2345","device_name":"n"})", 400},
      {"code not a string", "POST", R"({"api_key":"k","code":1,"device_name":"n","uuid":"u"})", 400},
      {"GET", "GET", "", 405},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeService f;
    HttpResponse r = api(f, request(c.method, "/v1/devices/redeem", c.body));
    EXPECT_EQ(r.status, c.status);
  }
}

TEST(DevApi, RedeemRateLimitPerClientAddress) {
  FakeService f(StoreSettings{.redeemAttempts = 3});
  // Behind the TLS front every request comes from 127.0.0.1; the client is the last forwarded address.
  auto from = [](const char* xff, const std::string& code) {
    // The UUID is the same in each request, so only the forwarded address tells the clients apart.
    return request("POST", "/v1/devices/redeem", redeemBody(code, kUuid), {{"X-Forwarded-For", xff}});
  };
  // Three failed attempts use up the allowance at 0, 10 and 20 seconds, and the last step leaves
  // the clock at 30. The oldest attempt stops counting at 600, hence the 570 seconds to wait
  // expected below.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(api(f, from("198.51.100.1, 203.0.113.9", "ZZZZ-ZZZZ")).status, 404);
    f.clock.advance(10s);
  }
  std::string good = f.store.mintCode("alice", std::nullopt).value().code;
  // The address now stands alone, where it came second in a list before. The request is limited
  // only if both forms are counted under the same last address. The code is valid, so the 429 must
  // come before the code is looked at.
  HttpResponse limited = api(f, from("203.0.113.9", good));
  EXPECT_EQ(limited.status, 429);
  EXPECT_EQ(bodyJson(limited), json({{"reason", "ip_rate_limit"}, {"retry_after_seconds", 570}}));
  EXPECT_EQ(limited.header("Retry-After"), "570");
  // This redeems the same code, which also shows that the limited request did not spend it.
  EXPECT_EQ(api(f, from("203.0.113.10", good)).status, 201) << "another client is not limited";
}

TEST(DevApi, StateReports) {
  struct Case {
    const char* name;
    std::string body;
    bool timedPauseEnabled;
    bool pauseRunning;  // a timed pause of 60 minutes started 10 minutes ago
    int status;
    // A null here comes from `nullptr` in the row, which json turns into its null value; is_null()
    // below then tells "expect nothing" from an expected object.
    json answer;  // null: no body
    json email;   // null: none; else the line without "at", "account", "device", "device_name"
  } cases[] = {
      {"pause", R"({"on":false})", true, false, 204, nullptr, {{"kind", "pause"}}},
      {"resume", R"({"on":true})", true, false, 204, nullptr, nullptr},
      {"stop", R"({"on":false,"reason":"stop"})", true, false, 204, nullptr, {{"kind", "stop"}, {"reason", "stop"}}},
      {"stop, other reason", R"({"on":false,"reason":"crash"})", true, false, 204, nullptr, {{"kind", "stop"}, {"reason", "crash"}}},
      {"uninstall reported as a stop", R"({"on":false,"reason":"uninstall"})", true, false, 204, nullptr, {{"kind", "uninstall"}}},
      {"timed pause", R"({"on":false,"pause_minutes":15,"tz":"Europe/Paris"})", true, false, 200,
       {{"pause_until", 1700000000 + 900}},
       {{"kind", "timed_pause"}, {"pause_minutes", 15}, {"pause_until", 1700000000 + 900}}},
      {"timed pause switched off", R"({"on":false,"pause_minutes":15})", false, false, 403, {{"reason", "timed_pause_off"}}, nullptr},
      {"timed pause already running", R"({"on":false,"pause_minutes":60})", true, true, 409,
       {{"pause_until", 1700000000 + 3000}, {"reason", "already_paused"}}, nullptr},
      {"minutes not a number", R"({"on":false,"pause_minutes":"15"})", true, false, 400, {{"reason", "bad_pause_minutes"}}, nullptr},
      {"zero minutes", R"({"on":false,"pause_minutes":0})", true, false, 400, {{"reason", "bad_pause_minutes"}}, nullptr},
      {"no on", R"({"off":true})", true, false, 400, {{"reason", "bad_request"}}, nullptr},
      {"not JSON", R"({"on":fals)", true, false, 400, {{"reason", "bad_json"}}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeService f;
    f.addDevice("alice", kUuid, "key-1");
    f.addDevice("alice", kOther);
    f.store.setTimedPauseEnabled(kUuid, c.timedPauseEnabled);
    if (c.pauseRunning) {
      // The clock goes back and then forward again so that the report still arrives at 1700000000.
      // The pause starts at 1699999400 and runs 3600 seconds, so it ends at 1700003000, the 3000
      // in the expected answer.
      f.clock.advance(-10min);
      // Started in the store and not through the API, so the outbox stays empty and the refused
      // second pause can be checked for sending no e-mail.
      ASSERT_EQ(f.store.startTimedPause(kUuid, 60).status, TimedPauseStatus::kStarted);
      f.clock.advance(10min);
    }
    HttpResponse r = api(f, authed("POST", std::string("/v1/users/") + kUuid + "/state", "key-1", c.body));
    EXPECT_EQ(r.status, c.status);
    if (c.answer.is_null()) {
      EXPECT_EQ(r.body, "");
    } else {
      EXPECT_EQ(bodyJson(r), c.answer);
    }
    std::vector<json> lines = f.outboxLines();
    if (c.email.is_null()) {
      EXPECT_TRUE(lines.empty()) << lines.size() << " e-mails";
      continue;
    }
    ASSERT_EQ(lines.size(), 1u);
    json want = c.email;
    // The fields common to every line are merged in here, so the comparison covers the complete
    // e-mail and a stray field fails it.
    want.update({{"at", 1700000000}, {"account", "alice"}, {"device", kUuid}, {"device_name", std::string("PC ") + kUuid}});
    EXPECT_EQ(lines[0], want);
  }
}

TEST(DevApi, ResumeEndsATimedPauseAndStatusShowsIt) {
  FakeService f;
  f.addDevice("alice", kUuid, "key-1");
  const std::string base = std::string("/v1/users/") + kUuid;
  auto status = [&] { return bodyJson(api(f, authed("GET", base + "/status", "key-1"))); };
  EXPECT_EQ(status(), json({{"timed_pause", true}, {"pause_until", 0}}));

  ASSERT_EQ(api(f, authed("POST", base + "/state", "key-1", R"({"on":false,"pause_minutes":15})")).status, 200);
  EXPECT_EQ(status(), json({{"timed_pause", true}, {"pause_until", 1700000000 + 900}}));
  // The pause ends at 1700000900. One second before, it is still reported; at that very second it
  // already reads as 0.
  f.clock.advance(899s);
  EXPECT_EQ(status()["pause_until"], 1700000000 + 900);
  f.clock.advance(1s);
  EXPECT_EQ(status()["pause_until"], 0) << "an ended pause reads as none";

  // This pause would run for another hour and the clock no longer moves, so the 0 below can come
  // only from the resume.
  ASSERT_EQ(api(f, authed("POST", base + "/state", "key-1", R"({"on":false,"pause_minutes":60})")).status, 200);
  ASSERT_EQ(api(f, authed("POST", base + "/state", "key-1", R"({"on":true})")).status, 204);
  EXPECT_EQ(status()["pause_until"], 0) << "a resume ends the pause early";

  f.store.setTimedPauseEnabled(kUuid, false);
  EXPECT_EQ(status(), json({{"timed_pause", false}, {"pause_until", 0}}));
}

TEST(DevApi, Uninstall) {
  FakeService f;
  f.addDevice("alice", kUuid, "key-1");
  const std::string path = std::string("/v1/users/") + kUuid + "/uninstall";
  HttpResponse last = api(f, authed("POST", path, "key-1"));
  EXPECT_EQ(last.status, 409);
  EXPECT_EQ(bodyJson(last), json({{"reason", "last_device"}}));
  EXPECT_TRUE(f.store.device(kUuid)) << "the last device stays";

  f.addDevice("alice", kOther);
  HttpResponse ok = api(f, authed("POST", path, "key-1"));
  EXPECT_EQ(ok.status, 204);
  EXPECT_FALSE(f.store.device(kUuid));
  std::vector<json> lines = f.outboxLines();
  // A single line after two requests shows that the refused uninstall sent no e-mail.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["kind"], "uninstall");
  EXPECT_EQ(lines[0]["device"], kUuid);

  // The key was right a moment ago, but the device is gone, so the answer is 404 and not 401.
  HttpResponse gone = api(f, authed("POST", path, "key-1"));
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(bodyJson(gone), json({{"reason", "unknown_device"}}));
}

TEST(DevApi, BlockedVolume) {
  FakeService f;
  f.addDevice("alice", kUuid, "key-1");
  f.addDevice("alice", kOther);
  f.addDevice("bob", "bob-device");
  // Buckets start on the full hour: 1700000000 is 800 seconds into its hour, so hour0 is
  // 1699999200. Two hours later the block falls into the bucket at hour0 + 7200. The hour between
  // had no blocks and is left out of the answer, not sent with a count of 0.
  const int64_t hour0 = 1700000000 - 1700000000 % 3600;
  f.store.recordBlocked("alice");
  f.store.recordBlocked("alice");
  f.store.recordBlocked("bob");
  f.clock.advance(2h);
  f.store.recordBlocked("alice");
  const std::string path = std::string("/v1/users/") + kUuid + "/blocked-volume?window=7d&bucket=hour";
  HttpResponse r = api(f, authed("GET", path, "key-1"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(bodyJson(r), json::parse(fmt::format(R"({{"buckets":[{{"start":{},"count":2}},{{"start":{},"count":1}}]}})",
                                                 hour0, hour0 + 7200)))
      << "the account's count, whichever of its devices blocked";
  EXPECT_EQ(api(f, authed("GET", std::string("/v1/users/") + kUuid + "/blocked-volume?window=30d&bucket=hour", "key-1")).status, 400);
}

TEST(DevApi, Authorization) {
  struct Case {
    const char* name;
    const char* uuid;
    Headers headers;
    int stateStatus;  // POST /state
    // 0 skips these routes. An unknown device gets 404 here but 401 from /state, so the two need
    // separate columns.
    int readStatus;   // GET /status, GET /blocked-volume, POST /uninstall
  } cases[] = {
      {"right key", kUuid, {{"Authorization", "Bearer key-1"}}, 204, 0},
      {"scheme in lower case", kUuid, {{"authorization", "bearer key-1"}}, 204, 0},
      {"no header", kUuid, {}, 401, 401},
      {"wrong key", kUuid, {{"Authorization", "Bearer key-2"}}, 401, 401},
      {"another device's key", kUuid, {{"Authorization", "Bearer other-key"}}, 401, 401},
      {"not bearer", kUuid, {{"Authorization", "Basic a2V5LTE="}}, 401, 401},
      {"unknown device", "00000000-0000-4000-8000-000000000000", {{"Authorization", "Bearer key-1"}}, 401, 404},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeService f;
    f.addDevice("alice", kUuid, "key-1");
    f.addDevice("alice", kOther, "other-key");
    const std::string base = std::string("/v1/users/") + c.uuid;
    EXPECT_EQ(api(f, request("POST", base + "/state", R"({"on":true})", c.headers)).status, c.stateStatus);
    if (c.readStatus == 0) continue;
    using Route = std::pair<const char*, const char*>;
    // /blocked-volume is asked without its query string; the expected 401 or 404 therefore also
    // shows that authorization is decided before the query is checked.
    for (auto [method, resource] : {Route{"GET", "/status"}, Route{"GET", "/blocked-volume"}, Route{"POST", "/uninstall"}}) {
      SCOPED_TRACE(resource);
      HttpResponse r = api(f, request(method, base + resource, "", c.headers));
      EXPECT_EQ(r.status, c.readStatus);
      EXPECT_EQ(bodyJson(r)["reason"], c.readStatus == 404 ? "unknown_device" : "unauthorized");
    }
  }
}

TEST(DevApi, Routing) {
  struct Case {
    const char* method;
    std::string target;
    int status;
    const char* allow;
  } cases[] = {
      {"GET", std::string("/v1/users/") + kUuid + "/state", 405, "POST"},
      {"POST", std::string("/v1/users/") + kUuid + "/status", 405, "GET"},
      {"GET", std::string("/v1/users/") + kUuid + "/nothing", 404, ""},
      {"GET", "/v1/users/" + std::string(kUuid), 404, ""},
      {"POST", "/v1/devices/other", 404, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    FakeService f;
    // The device exists and the key is right, so a 404 or 405 can come only from the routing.
    f.addDevice("alice", kUuid, "key-1");
    HttpResponse r = api(f, authed(c.method, c.target, "key-1"));
    EXPECT_EQ(r.status, c.status);
    // A 405 must name the method the route takes; for a 404 the expected empty string means no
    // Allow value.
    EXPECT_EQ(r.header("Allow"), c.allow);
  }
}

// Lines are compared as text, not as parsed JSON, so the key order is fixed too. The timed pause
// sets a reason that must not appear, and fields left unset are omitted, not written as 0 or
// empty.
TEST(DevApi, OutboxLineFormat) {
  Email timed{.kind = "timed_pause", .at = 1700000000, .account = "alice", .device = "u-1", .deviceName = "Study PC",
              .pauseMinutes = 15, .pauseUntil = 1700000900, .reason = "ignored"};
  EXPECT_EQ(outboxLine(timed),
            R"({"at":1700000000,"kind":"timed_pause","account":"alice","device":"u-1","device_name":"Study PC",)"
            R"("pause_minutes":15,"pause_until":1700000900})");
  Email stop{.kind = "stop", .at = 5, .account = "a", .device = "u", .deviceName = "n", .reason = "stop"};
  EXPECT_EQ(outboxLine(stop), R"({"at":5,"kind":"stop","account":"a","device":"u","device_name":"n","reason":"stop"})");
  Email pause{.kind = "pause", .at = 5, .account = "a", .device = "u", .deviceName = "n"};
  EXPECT_EQ(outboxLine(pause), R"({"at":5,"kind":"pause","account":"a","device":"u","device_name":"n"})");
}

TEST(DevApi, ServiceCountsRequestsAndAppliesTheApiFault) {
  FakeService f;
  f.addDevice("alice", kUuid, "key-1");
  Service s = f.service();
  HttpRequest status = authed("GET", std::string("/v1/users/") + kUuid + "/status", "key-1");
  status.headers.emplace_back("X-Vorel-Device", "windows");
  EXPECT_EQ(handleService(status, s).response.status, 200);
  HttpRequest redeem = request("POST", "/v1/devices/redeem", redeemBody("ZZZZ-ZZZZ", kOther));
  EXPECT_EQ(handleService(redeem, s).response.status, 404);
  // The refused redeem counts as well. The device header is that of the latest request, so a
  // request without one clears it.
  Counters c = f.store.counters();
  EXPECT_EQ(c.apiRequests, 2);
  EXPECT_EQ(c.lastDeviceHeader, "") << "the redeem came without the header";
  EXPECT_EQ(c.dohQueries, 0);

  f.store.setFaults(Faults{.apiStatus = 500});
  // The same request got 200 before, so the 500 is the fault's doing. The header check below shows
  // that a faulted request is still recorded.
  ServiceOutcome faulted = handleService(status, s);
  EXPECT_EQ(faulted.response.status, 500);
  EXPECT_EQ(faulted.response.body, "") << "no body, so a redeem sees reason http_500";
  EXPECT_EQ(f.store.counters().lastDeviceHeader, "windows");
  // The fault is still set, yet a path outside the API gets its ordinary 404.
  EXPECT_EQ(handleService(request("GET", "/elsewhere"), s).response.status, 404);
}

}  // namespace
}  // namespace vorel::devservice
