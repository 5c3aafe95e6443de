/*
 * Drives the service client against a fake HTTP server inside the same process and checks both
 * sides of the exchange: the result a caller gets and the bytes the server received. The server
 * and the client's coroutines share one io_context, run by a background thread, while the test
 * thread queues replies and waits. A fixture test goes in a fixed order: queue replies with
 * answer, run one client coroutine through call, then look at the recorded requests. The last
 * three tests need no server and call the identity generator, the body readers and the rate-limit
 * helpers directly.
 */
#include "service/server_client.h"

#include <gtest/gtest.h>

#include <future>
#include <regex>
#include <set>
#include <thread>

#include "net/fake_http_server.h"

namespace vorel {
namespace {

using namespace std::chrono_literals;
using net::FakeHttpServer;

const Config kCfg{.Server = "dns.vorel.example", .UUID = "3f2b6c1e-0000-4000-8000-000000000001", .APIKey = "secret-key"};

// The service is a fake HTTP server whose next answers the test sets; the loop runs on a thread.
class ServerClientTest : public testing::Test {
 protected:
  // The work guard is in place before the thread starts, so io_.run() does not return while the
  // loop is idle between calls. The client's base address is set last because the port is known
  // only once the server exists.
  void SetUp() override {
    server_ = std::make_unique<FakeHttpServer>(io_, [this](const FakeHttpServer::Request& r) {
      std::lock_guard lock(mu_);
      // A request that arrives before the test has queued anything gets a 500, so the call still
      // finishes instead of waiting for an answer.
      if (replies_.empty()) return FakeHttpServer::Reply{.status = 500};
      auto reply = replies_.front();
      // The final reply stays in the list and is repeated. With {409, 204} queued, the first
      // request gets 409, the second 204, and any later one 204 as well.
      if (replies_.size() > 1) replies_.erase(replies_.begin());
      (void)r;
      return reply;
    });
    work_.emplace(io_.get_executor());
    thread_ = std::thread([this] { io_.run(); });
    client_ = std::make_unique<ServerClient>(kCfg, std::make_unique<net::HttpClient>());
    client_->base = "http://127.0.0.1:" + std::to_string(server_->port());
  }
  // The join comes last because it waits for io_.run() to return: the guard must be gone or the
  // context stopped first, or the test would hang here.
  void TearDown() override {
    client_.reset();
    server_.reset();
    work_.reset();
    io_.stop();
    thread_.join();
  }
  // Replaces the whole list, so the reply that stayed behind from an earlier case is not served
  // again. The lock is needed because the handler reads the list on the loop thread.
  void answer(std::vector<FakeHttpServer::Reply> replies) {
    std::lock_guard lock(mu_);
    replies_ = std::move(replies);
  }
  // Runs a client coroutine on the loop thread and blocks the test thread until its value arrives.
  // Callers must name T themselves, since it cannot be deduced from a lambda through
  // std::function.
  template <typename T>
  T call(std::function<asio::awaitable<T>(ServerClient&)> f) {
    std::promise<T> done;
    auto future = done.get_future();
    // The coroutine refers to done and f, which live in this stack frame, so the function must not
    // return before the value is set. The get() below keeps the frame alive until then.
    asio::co_spawn(io_, [&]() -> asio::awaitable<void> { done.set_value(co_await f(*client_)); }, asio::detached);
    EXPECT_EQ(future.wait_for(10s), std::future_status::ready);
    return future.get();
  }
  // Needs at least one request already received, because back() on an empty list is undefined. The
  // request is returned as a copy.
  FakeHttpServer::Request lastRequest() { return server_->requests().back(); }

  // Declared first and therefore destroyed last: the server, the guard and the client below are
  // built on this context or run on it.
  asio::io_context io_;
  std::unique_ptr<FakeHttpServer> server_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::thread thread_;
  std::unique_ptr<ServerClient> client_;
  std::mutex mu_;
  // Guarded by mu_: the test thread fills it, the loop thread takes from it.
  std::vector<FakeHttpServer::Reply> replies_;
};

// What a redeem should give: the categories count only when ok is true, the two strings only when
// it is false. An empty reason stands for an error that carries no RedeemError reason.
struct RedeemOutcome {
  bool ok;
  uint16_t categories;
  std::string reason;
  std::string text;
};

TEST_F(ServerClientTest, Redeem) {
  // The 429 rows trace the wait. 90 s gives (90 + 59) / 60 = 2 minutes; " 3600 " is trimmed and
  // gives 60. 7200 is past the hour and a date is not a number, so both become 0, which reads as
  // "up to an hour". In the huge-wait row the body's positive value keeps the usable header of 60
  // from being consulted.
  struct Case {
    const char* name;
    FakeHttpServer::Reply reply;
    RedeemOutcome want;
  } cases[] = {
      {"paired", {.status = 201, .body = R"({"uuid":"x","categories":7})"}, {true, 7, "", ""}},
      {"404 without a body", {.status = 404}, {false, 0, "link_code_invalid",
        "That code didn't work. Codes expire after 10 minutes and work once. Get a fresh one on your phone or tablet and try again."}},
      {"409", {.status = 409, .body = R"({"reason":"device_limit"})"}, {false, 0, "device_limit",
        "This account is at its device limit. Remove another device under Settings → Your devices on your phone or tablet, then get a new code."}},
      {"429 with 90 s in the body", {.status = 429, .body = R"({"reason":"ip_rate_limit","retry_after_seconds":90})"},
       {false, 0, "ip_rate_limit", "Too many attempts. Try again in about 2 minutes."}},
      {"429 with a Retry-After of 3600", {.status = 429, .headers = {{"Retry-After", " 3600 "}}},
       {false, 0, "ip_rate_limit", "Too many attempts. Try again in about 60 minutes."}},
      {"429 with a Retry-After of 7200", {.status = 429, .headers = {{"Retry-After", "7200"}}},
       {false, 0, "ip_rate_limit", "Too many attempts. Try again in up to an hour."}},
      {"429 with a date", {.status = 429, .headers = {{"Retry-After", "Wed, 21 Oct 2026 07:28:00 GMT"}}},
       {false, 0, "ip_rate_limit", "Too many attempts. Try again in up to an hour."}},
      {"429 with a huge body wait", {.status = 429, .headers = {{"Retry-After", "60"}}, .body = R"({"retry_after_seconds":99999999999})"},
       {false, 0, "ip_rate_limit", "Too many attempts. Try again in up to an hour."}},
      {"500", {.status = 500}, {false, 0, "http_500", "Something went wrong — try again in a minute."}},
      {"200 is not 201", {.status = 200, .body = R"({"categories":7})"}, {false, 0, "http_200", "Something went wrong — try again in a minute."}},
      {"categories past 16 bits", {.status = 201, .body = R"({"categories":70000})"}, {false, 0, "", "redeem: field categories: not a 16-bit unsigned number"}},
      {"truncated answer", {.status = 201, .body = R"({"categories":)"}, {false, 0, "", "redeem: the answer is not a JSON object"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    answer({c.reply});
    Result<uint16_t> r = call<Result<uint16_t>>([](ServerClient& s) { return s.Redeem("ABCD-2345", "Desk <&>"); });
    // The message asks for the error only when there is one; a successful result has none to
    // print.
    ASSERT_EQ(r.ok(), c.want.ok) << (r ? "" : r.error().text());
    if (r) {
      EXPECT_EQ(*r, c.want.categories);
      continue;
    }
    EXPECT_EQ(r.error().text(), c.want.text);
    // as yields null when the error is of another kind, so the reason is compared as empty. The
    // last two rows expect that: the service accepted the code, but its answer could not be read.
    const RedeemError* re = r.error().as<RedeemError>();
    EXPECT_EQ(re ? re->Reason : "", c.want.reason);
  }
  // Looking at the last row's request is enough, as the rows all send the same code and device
  // name.
  auto sent = lastRequest();
  EXPECT_EQ(sent.target, "/v1/devices/redeem");
  EXPECT_EQ(sent.header("Authorization"), "") << "redeem carries no credential header";
  EXPECT_EQ(sent.header("X-Vorel-Device"), kDeviceKind);
  EXPECT_EQ(sent.header("Content-Type"), "application/json");
  // A byte-for-byte comparison, so key order, spacing and the unescaped "<&>" are all part of what
  // is checked. The body ends with the UUID from kCfg.
  EXPECT_EQ(sent.body, R"({"api_key":"secret-key","code":"ABCD-2345","device_name":"Desk <&>","uuid":")" + kCfg.UUID + "\"}");
}

TEST_F(ServerClientTest, TextThatIsNotUtf8IsSentReplacedNeverThrown) {
  // A pairing code or device name is outside input; none of it may end the process.
  struct Case {
    const char* name;
    std::string code, deviceName, sent;
  } cases[] = {
      {"lone continuation byte", "AB\x80" "D", "Desk", R"({"api_key":"secret-key","code":"AB\ufffdD","device_name":"Desk",)"},
      {"truncated sequence", "ABCD", "Caf\xc3", R"({"api_key":"secret-key","code":"ABCD","device_name":"Caf\ufffd",)"},
      {"overlong slash", "\xc0\xaf", "x", R"({"api_key":"secret-key","code":"\ufffd\ufffd","device_name":"x",)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    answer({{.status = 201, .body = R"({"categories":1})"}});
    Result<uint16_t> r = call<Result<uint16_t>>([&](ServerClient& s) { return s.Redeem(c.code, c.deviceName); });
    EXPECT_TRUE(r.ok());
    std::string want = c.sent;
    for (size_t at; (at = want.find("\\ufffd")) != std::string::npos;) want.replace(at, 6, "\xef\xbf\xbd");
    EXPECT_EQ(lastRequest().body.substr(0, want.size()), want);
  }
  // The same replacement holds for the reason of a stop report: a lone 0xFF goes out as U+FFFD and
  // the call succeeds.
  answer({{.status = 204}});
  EXPECT_FALSE(call<Error>([](ServerClient& s) { return s.ReportStop("\xff"); }));
  EXPECT_EQ(lastRequest().body, "{\"on\":false,\"reason\":\"\xef\xbf\xbd\"}");
}

TEST_F(ServerClientTest, StateReports) {
  answer({{.status = 204}});
  // An Error converts to true when something failed, so EXPECT_FALSE here means the report was
  // accepted.
  EXPECT_FALSE(call<Error>([](ServerClient& s) { return s.ReportState(false); }));
  auto sent = lastRequest();
  EXPECT_EQ(sent.target, "/v1/users/" + kCfg.UUID + "/state");
  EXPECT_EQ(sent.body, R"({"on":false})");
  EXPECT_EQ(sent.header("Authorization"), "Bearer secret-key");

  // A state report counts as delivered on 204; a 200 comes back as an error even though the
  // request itself went out in full.
  answer({{.status = 200}});
  Error err = call<Error>([](ServerClient& s) { return s.ReportStop("stop"); });
  EXPECT_EQ(err.text(), "state report: HTTP 200");
  EXPECT_EQ(lastRequest().body, R"({"on":false,"reason":"stop"})");

  answer({{.status = 200, .body = R"({"pause_until":1700000900,"reason":""})"}});
  auto paused = call<ServerClient::TimedPauseAnswer>([](ServerClient& s) { return s.StartTimedPause(15, ""); });
  EXPECT_FALSE(paused.error);
  EXPECT_EQ(paused.status, 200);
  EXPECT_EQ(paused.pauseUntil, 1700000900);
  EXPECT_EQ(lastRequest().body, R"({"on":false,"pause_minutes":15})") << "no tz when the name is empty";
  // A refusal keeps its status for the caller, while a body that is not JSON leaves pauseUntil at
  // 0 instead of failing the read.
  answer({{.status = 403, .body = "not json"}});
  paused = call<ServerClient::TimedPauseAnswer>([](ServerClient& s) { return s.StartTimedPause(60, "Europe/Oslo"); });
  EXPECT_EQ(paused.status, 403);
  EXPECT_EQ(paused.pauseUntil, 0);
  EXPECT_EQ(lastRequest().body, R"({"on":false,"pause_minutes":60,"tz":"Europe/Oslo"})");
}

TEST_F(ServerClientTest, StatusAndBlockedVolume) {
  answer({{.status = 200, .body = R"({"timed_pause":true,"pause_until":1700000900})"}});
  auto st = call<ServerClient::PauseStatusAnswer>([](ServerClient& s) { return s.PauseStatus(); });
  EXPECT_FALSE(st.error);
  EXPECT_TRUE(st.timedPause);
  EXPECT_EQ(st.pauseUntil, 1700000900);
  // The two fields are read independently: the string in timed_pause produces the error, and
  // pause_until is still taken as 5.
  answer({{.status = 200, .body = R"({"timed_pause":"yes","pause_until":5})"}});
  st = call<ServerClient::PauseStatusAnswer>([](ServerClient& s) { return s.PauseStatus(); });
  EXPECT_TRUE(st.error) << "a parse error comes back";
  EXPECT_EQ(st.pauseUntil, 5) << "with what could be read";
  // A 404 is reported as the device being gone from the account, an error callers can tell apart
  // with is().
  answer({{.status = 404}});
  st = call<ServerClient::PauseStatusAnswer>([](ServerClient& s) { return s.PauseStatus(); });
  EXPECT_TRUE(st.error.is(deviceGoneError()));

  // An empty error marks a row that must succeed with total. The overflow row adds 1 to the
  // largest signed 64-bit value, so the sum is refused rather than wrapped to a negative number. A
  // count sent as the string "3" is not converted.
  struct Case {
    FakeHttpServer::Reply reply;
    int64_t total;
    std::string error;
  } cases[] = {
      {{.status = 200, .body = R"({"buckets":[]})"}, 0, ""},
      {{.status = 200, .body = R"({"buckets":[{"count":3},{"count":4}]})"}, 7, ""},
      {{.status = 200, .body = R"({})"}, 0, ""},
      {{.status = 200, .body = R"({"buckets":[{"count":"3"}]})"}, 0, "blocked-volume: field count: not an integer"},
      {{.status = 200, .body = R"({"buckets":[{"count":9223372036854775807},{"count":1}]})"}, 0, "blocked-volume: total out of range"},
      {{.status = 401}, 0, "device no longer on the account"},
      {{.status = 503}, 0, "blocked-volume: HTTP 503"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply.body);
    answer({c.reply});
    auto r = call<Result<int64_t>>([](ServerClient& s) { return s.BlockedTotal7d(); });
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(*r, c.total);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), c.error);
    }
  }
  // The query is the same for all rows, so the request of the final 503 row stands for them all.
  EXPECT_EQ(lastRequest().target, "/v1/users/" + kCfg.UUID + "/blocked-volume?window=7d&bucket=hour");
}

// forget is expected to be true when the service removed the device or does not know it, and false
// otherwise. The 404 row shows that forget and an error can come together. Only the 409 rows
// expect a second request, a stop report whose own failure then becomes the error.
TEST_F(ServerClientTest, ReportUninstall) {
  struct Case {
    const char* name;
    std::vector<FakeHttpServer::Reply> replies;
    bool forget;
    std::string error;
    size_t requests;
  } cases[] = {
      {"removed", {{.status = 204}}, true, "", 1},
      {"unknown device", {{.status = 404}}, true, "device no longer on the account", 1},
      {"last device: a stop report instead", {{.status = 409}, {.status = 204}}, false, "", 2},
      {"last device, stop report fails", {{.status = 409}, {.status = 500}}, false, "state report: HTTP 500", 2},
      {"other failure", {{.status = 500}}, false, "uninstall report: HTTP 500", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    answer(c.replies);
    // The server keeps the requests of earlier rows, so this row's are counted from here and its
    // first one sits at index before.
    size_t before = server_->requests().size();
    auto [forget, err] = call<std::pair<bool, Error>>([](ServerClient& s) { return reportUninstall(s); });
    EXPECT_EQ(forget, c.forget);
    EXPECT_EQ(err.text(), c.error);
    EXPECT_EQ(server_->requests().size() - before, c.requests);
    EXPECT_EQ(server_->requests()[before].target, "/v1/users/" + kCfg.UUID + "/uninstall");
    EXPECT_EQ(server_->requests()[before].body, "") << "an uninstall report has no body";
    // The second request is the stop report sent in place of the removal; its reason tells it from
    // an ordinary stop.
    if (c.requests == 2) {
      EXPECT_EQ(lastRequest().body, R"({"on":false,"reason":"uninstall"})");
    }
  }
}

// The uuid pattern fixes the version digit at 4 and the variant digit at 8, 9, a or b, as a random
// UUID has them. A key of 43 URL-safe base64 characters is the unpadded length of 32 bytes.
// regex_match must cover the whole string, so the patterns need no anchors.
TEST(Identity, FormatAndRandomness) {
  const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  const std::regex key("[A-Za-z0-9_-]{43}");
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    auto id = GenerateIdentity();
    ASSERT_TRUE(id);
    EXPECT_TRUE(std::regex_match(id->uuid, uuid)) << id->uuid;
    EXPECT_TRUE(std::regex_match(id->apiKey, key)) << id->apiKey;
    seen.insert(id->uuid);
    seen.insert(id->apiKey);
  }
  // 20 rounds with two values each: a set of 40 means that nothing was repeated.
  EXPECT_EQ(seen.size(), 40u);
}

// An answer nested more than 32 levels below its own object reads as a body that is not a JSON
// object, whatever it holds at its top; one within the limit reads as before.
TEST(ServiceAnswers, NestingPastTheLimitReadsAsNoObject) {
  // Builds an object with readable members at its top and depth nested arrays under "deep", so
  // that depth alone decides whether those members are seen.
  auto nested = [](int depth) {
    return R"({"buckets":[{"count":3}],"pause_until":9,"reason":"ip_rate_limit","deep":)" + std::string(depth, '[') +
           std::string(depth, ']') + "}";
  };
  const std::string deep = nested(33);     // 33 levels below the answer's own object
  const std::string shallow = nested(32);  // 32: the most that is read
  EXPECT_EQ(parsePauseStatusBody(deep).error.text(), "status: the answer is not a JSON object");
  EXPECT_EQ(parseBlockedVolumeBody(deep).error().text(), "blocked-volume: the answer is not a JSON object");
  EXPECT_EQ(parseTimedPauseBody(deep).pauseUntil, 0);
  // The body names ip_rate_limit, but a body refused for depth is not consulted, so the reason
  // comes from the status. With the shallow body below, the named reason wins over the same 500.
  EXPECT_EQ(parseRedeemRefusal(500, deep, "").reason, "http_500");
  EXPECT_FALSE(parseRedeemAccepted(deep));

  EXPECT_FALSE(parsePauseStatusBody(shallow).error);
  EXPECT_EQ(*parseBlockedVolumeBody(shallow), 3);
  EXPECT_EQ(parseTimedPauseBody(shallow).pauseUntil, 9);
  EXPECT_EQ(parseRedeemRefusal(500, shallow, "").reason, "ip_rate_limit");
}

TEST(RedeemTexts, RateLimitRoundsMinutesUp) {
  // Minutes are rounded up: (61 + 59) / 60 = 2, while 60 s and 1 s both give 1. Zero means that no
  // usable wait is known, hence the hour.
  EXPECT_EQ(rateLimitText(61s), "Too many attempts. Try again in about 2 minutes.");
  EXPECT_EQ(rateLimitText(60s), "Too many attempts. Try again in about 1 minute.");
  EXPECT_EQ(rateLimitText(1s), "Too many attempts. Try again in about 1 minute.");
  EXPECT_EQ(rateLimitText(0s), "Too many attempts. Try again in up to an hour.");
  EXPECT_EQ(retryAfterOf(0, "abc"), 0s);
  // A body value of zero or less counts as not given, so the header's 30 is used.
  EXPECT_EQ(retryAfterOf(-5, "30"), 30s);
  EXPECT_EQ(retryAfterOf(4000, "30"), 0s) << "a body value past an hour wins over a usable header";
}

}  // namespace
}  // namespace vorel
