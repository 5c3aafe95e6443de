#include "agent/status_server.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <optional>
#include <thread>
#include <vector>

#include "agent/agent_errors.h"
#include "agent/status_server_testing.h"
#include "base/testing.h"
#include "platform/elevation.h"
#include "local/local_client.h"
#include "service/server_client.h"

namespace vorel {
namespace {

using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

constexpr char kGuard[] = "X-Vorel-Local: 1\r\n";

// A status service on a loopback port chosen by the system, turned by two threads as in the agent.
class StatusServerTest : public testing::Test {
 protected:
  void SetUp() override {
    auto listener = std::make_shared<tcp::acceptor>(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    port_ = listener->local_endpoint().port();
    asio::co_spawn(io_, serveStatus(agent_, listener, stop_, settings_),
                   [this](std::exception_ptr) { served_.release(); });
    work_.emplace(io_.get_executor());
    for (auto& t : threads_) t = std::thread([this] { io_.run(); });
  }
  void TearDown() override {
    stop_.release();
    EXPECT_TRUE(served_.waitFor(10s));
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }

  std::string host() const { return "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n"; }
  std::string get(std::string_view target, std::string_view method = "GET") const {
    return fmt::format("{} {} HTTP/1.1\r\n{}\r\n", method, target, host());
  }
  std::string post(std::string_view target, std::string_view body, std::string_view headers = kGuard) const {
    return fmt::format("POST {} HTTP/1.1\r\n{}{}Content-Length: {}\r\n\r\n{}", target, host(), headers, body.size(),
                       body);
  }
  // One request on a connection of its own.
  RawReply send(std::string raw, bool head = false) { return RawClient(io_, port_).send(std::move(raw), head); }

  StatusServerSettings settings_;
  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::thread threads_[2];
  uint16_t port_ = 0;
  FakeAgent agent_;
  OneShot stop_, served_;
};

void expectSecurityHeaders(const RawReply& r) {
  EXPECT_EQ(r.header("X-Frame-Options"), "DENY");
  EXPECT_EQ(r.header("Content-Security-Policy"), "frame-ancestors 'none'");
  EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
}

std::string refusal(std::string_view reason, std::string_view message) {
  return fmt::format(R"({{"error":"{}","message":"{}"}})"
                     "\n",
                     reason, message);
}

// Outcomes built by functions: GCC 12 warns falsely of uninitialised members when a table of cases
// holds them as designated initialisers.
PauseOutcome done(bool paused, bool reported, int64_t until = 0) {
  return PauseOutcome{.paused = paused, .reported = reported, .until = until};
}
PauseOutcome failed(Error err) { return PauseOutcome{.error = std::move(err)}; }

const std::string kPauseBadJSON = refusal("bad_json", R"(body must be {\"minutes\": 15} or {\"minutes\": 60})");
const std::string kPairBadJSON = refusal("bad_json", R"(body must be {\"code\": \"XXXX-XXXX\"})");

TEST_F(StatusServerTest, ServesOnlyItsOwnHostNames) {
  struct Case {
    const char* name;
    std::string request;  // "{port}" stands for the listener's port
    unsigned status;
  } cases[] = {
      {"localhost with the port", "GET /status.json HTTP/1.1\r\nHost: localhost:{port}\r\n\r\n", 200},
      {"127.0.0.1 with the port", "GET /status.json HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n\r\n", 200},
      {"localhost without the port", "GET /status.json HTTP/1.1\r\nHost: localhost\r\n\r\n", 403},
      {"127.0.0.1 without the port", "GET /status.json HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 403},
      {"another port", "GET /status.json HTTP/1.1\r\nHost: localhost:1\r\n\r\n", 403},
      {"another name", "GET / HTTP/1.1\r\nHost: vorel.example:{port}\r\n\r\n", 403},
      {"the name in capitals", "GET / HTTP/1.1\r\nHost: LOCALHOST:{port}\r\n\r\n", 403},
      {"the IPv6 loopback", "GET / HTTP/1.1\r\nHost: [::1]:{port}\r\n\r\n", 403},
      {"no Host at all", "GET / HTTP/1.0\r\n\r\n", 403},
      {"a second Host", "GET / HTTP/1.1\r\nHost: localhost:{port}\r\nHost: vorel.example\r\n\r\n", 403},
      {"an action from another name, guard and all",
       "POST /pause HTTP/1.1\r\nHost: vorel.example:{port}\r\nX-Vorel-Local: 1\r\nContent-Length: 0\r\n\r\n", 403},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string raw = c.request;
    if (auto at = raw.find("{port}"); at != std::string::npos) raw.replace(at, 6, std::to_string(port_));
    RawReply r = send(raw);
    EXPECT_EQ(r.status, c.status);
    expectSecurityHeaders(r);
    if (c.status == 403) {
      EXPECT_EQ(r.body, "forbidden\n");
      EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
    } else {
      EXPECT_EQ(r.header("Content-Type"), "application/json");
    }
  }
  EXPECT_EQ(agent_.takeCalls(), std::vector<std::string>{});
}

TEST_F(StatusServerTest, StatusJSONAndItsHead) {
  agent_.script([&](auto& s) {
    s.status = Status{.Paired = true,
                      .Protected = true,
                      .Server = "dns.vorel.example",
                      .UptimeSecs = 61,
                      .Queries = 7,
                      .Blocked7d = 3,
                      .Blocked7dKnown = true};
  });
  const std::string want =
      R"({"paired":true,"protected":true,"paused":false,"fail_open":false,"dns_drifted":false,)"
      R"("server":"dns.vorel.example","uptime_seconds":61,"queries_since_start":7,"bypassed_since_start":0,)"
      R"("failed_open_since_start":0,"cache_hits_since_start":0,"blocked_7d":3,"blocked_7d_known":true})"
      "\n";
  // Both on one connection: an answer to HEAD without its body must leave the next one readable.
  RawClient c(io_, port_);
  RawReply head = c.send(get("/status.json", "HEAD"), /*head=*/true);
  RawReply full = c.send(get("/status.json?t=1"));
  for (const RawReply* r : {&head, &full}) {
    EXPECT_EQ(r->status, 200u);
    EXPECT_EQ(r->header("Content-Type"), "application/json");
    EXPECT_EQ(r->header("Cache-Control"), "no-store");
    EXPECT_EQ(r->header("Content-Length"), std::to_string(want.size()));
    expectSecurityHeaders(*r);
  }
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(full.body, want);
}

TEST_F(StatusServerTest, RoutesByMethodAndPath) {
  struct Case {
    const char* name;
    std::string method, target;
    unsigned status;
    std::string allow, contentType, body;  // body: "" when not checked
  } cases[] = {
      {"the page", "GET", "/", 200, "", "text/html; charset=utf-8", ""},
      {"a GET of an action path shows the page", "GET", "/pair", 200, "", "text/html; charset=utf-8", ""},
      {"a GET of any other path shows the page", "GET", "/some/where?x=1", 200, "", "text/html; charset=utf-8", ""},
      {"a font not served", "GET", "/assets/other.woff2", 404, "", "text/plain; charset=utf-8", "404 page not found\n"},
      {"PUT of the status", "PUT", "/status.json", 405, "GET, HEAD", "text/plain; charset=utf-8", ""},
      {"POST of the status", "POST", "/status.json", 405, "GET, HEAD", "text/plain; charset=utf-8", ""},
      {"POST of another path", "POST", "/other", 405, "GET, HEAD", "text/plain; charset=utf-8", ""},
      {"POST under the assets", "POST", "/assets/x", 405, "GET, HEAD", "text/plain; charset=utf-8", ""},
      {"DELETE of an action path", "DELETE", "/pause", 405, "GET, HEAD, POST", "text/plain; charset=utf-8", ""},
      {"OPTIONS of the page", "OPTIONS", "/", 405, "GET, HEAD", "text/plain; charset=utf-8", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawReply r =
        send(fmt::format("{} {} HTTP/1.1\r\n{}{}Content-Length: 0\r\n\r\n", c.method, c.target, host(), kGuard));
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.header("Allow"), c.allow);
    EXPECT_EQ(r.header("Content-Type"), c.contentType);
    if (!c.body.empty()) {
      EXPECT_EQ(r.body, c.body);
    }
    expectSecurityHeaders(r);
  }
  EXPECT_EQ(agent_.takeCalls(), std::vector<std::string>{});
}

TEST_F(StatusServerTest, ActionsNeedTheGuardHeader) {
  agent_.script([](auto& s) {
    s.pause = done(true, true);
    s.resume = done(false, true);
  });
  const std::string refused = refusal("forbidden", "missing X-Vorel-Local header");
  struct Case {
    const char* name;
    std::string target, headers;
    unsigned status;
    std::string body;
    std::vector<std::string> calls;
  } cases[] = {
      {"pause without it", "/pause", "", 403, refused, {}},
      {"pause with it empty", "/pause", "X-Vorel-Local:\r\n", 403, refused, {}},
      {"pair without it", "/pair", "", 403, refused, {}},
      {"resume without it", "/resume", "Content-Type: application/json\r\n", 403, refused, {}},
      {"pause with any value",
       "/pause",
       "X-Vorel-Local: yes\r\n",
       200,
       "{\"paused\":true,\"reported\":true}\n",
       {"Pause(0)"}},
      {"resume with it", "/resume", kGuard, 200, "{\"paused\":false,\"reported\":true}\n", {"Resume()"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawReply r = send(post(c.target, "", c.headers));
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    expectSecurityHeaders(r);
    EXPECT_EQ(agent_.takeCalls(), c.calls);
  }
}

TEST_F(StatusServerTest, RefusesWithoutTheGuardBeforeReadingTheBody) {
  // The body announced never comes: the refusal must not wait for it.
  RawClient c(io_, port_);
  RawReply r = c.send(fmt::format("POST /pair HTTP/1.1\r\n{}Content-Length: 100000\r\n\r\n", host()));
  EXPECT_EQ(r.status, 403u);
  EXPECT_EQ(r.body, refusal("forbidden", "missing X-Vorel-Local header"));
  EXPECT_EQ(r.header("Connection"), "close");  // the unread body leaves the connection unusable
  EXPECT_TRUE(c.closedByServer());
}

TEST_F(StatusServerTest, LetsAWaitingClientSendItsBody) {
  agent_.script([](auto& s) { s.pause = done(true, true); });
  RawClient c(io_, port_);
  const std::string body = R"({"minutes": 60})";
  RawReply goOn = c.send(fmt::format("POST /pause HTTP/1.1\r\n{}{}Expect: 100-continue\r\nContent-Length: {}\r\n\r\n",
                                     host(), kGuard, body.size()));
  EXPECT_EQ(goOn.status, 100u);
  RawReply r = c.send(body);
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.body, "{\"paused\":true,\"reported\":true}\n");
  EXPECT_EQ(agent_.takeCalls(), std::vector<std::string>{"Pause(60)"});
}

TEST_F(StatusServerTest, PauseBodies) {
  agent_.script([](auto& s) { s.pause = done(true, false); });
  const std::string ok = "{\"paused\":true,\"reported\":false}\n";
  struct Case {
    const char* name;
    std::string body;
    std::string answer;
    std::vector<std::string> calls;
  } cases[] = {
      {"empty", "", ok, {"Pause(0)"}},
      {"white space only", " \r\n\t", ok, {"Pause(0)"}},
      {"no minutes", "{}", ok, {"Pause(0)"}},
      {"fifteen", R"({"minutes": 15})", ok, {"Pause(15)"}},
      {"sixty with white space around", "\n {\"minutes\":60}  \n", ok, {"Pause(60)"}},
      {"a length not offered", R"({"minutes": 30})", kPauseBadJSON, {}},
      {"a negative length", R"({"minutes": -15})", kPauseBadJSON, {}},
      {"minutes as text", R"({"minutes": "15"})", kPauseBadJSON, {}},
      {"minutes as a fraction", R"({"minutes": 15.0})", kPauseBadJSON, {}},
      {"text after the object", R"({"minutes": 15} please)", kPauseBadJSON, {}},
      {"not an object", "[15]", kPauseBadJSON, {}},
      {"a valid object longer than 256 bytes",
       R"({"minutes": 15, "note": ")" + std::string(300, 'a') + "\"}",
       kPauseBadJSON,
       {}},
      {"a valid object of exactly 256 bytes",
       R"({"minutes": 15, "note": ")" + std::string(256 - 27, 'a') + "\"}",
       ok,
       {"Pause(15)"}},
      {"an object, then white space past 256 bytes", R"({"minutes": 15})" + std::string(300, ' '), kPauseBadJSON, {}},
      {"minutes twice", R"({"minutes": 30, "minutes": 15})", kPauseBadJSON, {}},
      {"a key twice further in", R"({"minutes": 15, "note": {"a": 1, "a": 2}})", kPauseBadJSON, {}},
      {"the same key in two objects", R"({"minutes": 15, "note": {"minutes": 1}})", ok, {"Pause(15)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawReply r = send(post("/pause", c.body));
    EXPECT_EQ(r.status, c.calls.empty() ? 400u : 200u);
    EXPECT_EQ(r.body, c.answer);
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    EXPECT_EQ(agent_.takeCalls(), c.calls);
  }
}

TEST_F(StatusServerTest, RefusesAPauseCutOffBeforeItsEnd) {
  // What came is a whole object, but the client announced more and stopped sending.
  const std::string body = R"({"minutes": 15})";
  RawClient c(io_, port_);
  RawReply r = c.sendThenEnd(fmt::format("POST /pause HTTP/1.1\r\n{}{}Content-Length: {}\r\n\r\n{}", host(), kGuard,
                                         body.size() + 10, body));
  EXPECT_EQ(r.status, 400u);
  EXPECT_EQ(r.body, kPauseBadJSON);
  EXPECT_EQ(agent_.takeCalls(), std::vector<std::string>{});
}

TEST_F(StatusServerTest, PairBodies) {
  agent_.script([&](auto& s) {
    s.pair = PairResult{.Categories = 5, .Warning = "Set DNS by hand."};
    s.pairError = Error();
  });
  const std::string ok = "{\"categories\":5,\"warning\":\"Set DNS by hand.\"}\n";
  const std::string noCode = refusal("no_code", "Enter the code from your phone or tablet.");
  struct Case {
    const char* name;
    std::string body;
    unsigned status;
    std::string answer;
    std::vector<std::string> calls;
  } cases[] = {
      {"code and server without their white space",
       R"({"code": " ab12-cd34\t", "server": " dns.example "})",
       200,
       ok,
       {"Pair(ab12-cd34, dns.example)"}},
      {"no server", R"({"code":"ab12-cd34"})", 200, ok, {"Pair(ab12-cd34, )"}},
      {"text after the object is not read", R"({"code":"ab12-cd34"} and more)", 200, ok, {"Pair(ab12-cd34, )"}},
      {"a body far past the limit after the object",
       R"({"code":"ab12-cd34"})" + std::string(4000, 'x'),
       200,
       ok,
       {"Pair(ab12-cd34, )"}},
      {"a blank code", R"({"code": "   "})", 400, noCode, {}},
      {"no code", "{}", 400, noCode, {}},
      {"an object that does not end within 1024 bytes",
       R"({"code":"ab12-cd34","pad":")" + std::string(1100, 'a') + "\"}",
       400,
       kPairBadJSON,
       {}},
      {"empty", "", 400, kPairBadJSON, {}},
      {"cut off", R"({"code":"ab12)", 400, kPairBadJSON, {}},
      {"a code that is a number", R"({"code": 12345678})", 400, kPairBadJSON, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawReply r = send(post("/pair", c.body));
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.answer);
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    EXPECT_EQ(agent_.takeCalls(), c.calls);
  }
}

TEST_F(StatusServerTest, PairFailuresBecomeRefusals) {
  LogCapture log;
  const std::string t = "2023/11/14 22:13:20 ";
  const std::string tryAgain = "Something went wrong — try again in a minute.";
  Error save = wrapf(pairSaveFailedError(), "{}: disk full", pairSaveFailedError());
  Error slow = listenerSlowError();
  Error unreachable = makeError("Post \"https://dns.vorel.example/v1/devices/redeem\": timeout");
  struct Case {
    const char* name;
    Error err;
    unsigned status;
    std::string answer, logged;
  } cases[] = {
      {"a code the service refused", makeTypedError<RedeemError>("link_code_invalid", 0s), 502,
       refusal("link_code_invalid",
               "That code didn't work. Codes expire after 10 minutes and work once. Get a fresh "
               "one on your phone or tablet and try again."),
       t + "[agent] pair refused: link_code_invalid\n"},
      {"a refusal however deeply wrapped",
       wrapf(makeTypedError<RedeemError>("device_limit", 0s), "redeem: {}", "refused"), 502,
       refusal("device_limit",
               "This account is at its device limit. Remove another device under Settings → Your "
               "devices on your phone or tablet, then get a new code."),
       t + "[agent] pair refused: device_limit\n"},
      {"a status the service gave no reason for", makeTypedError<RedeemError>("http_500", 0s), 502,
       refusal("http_500", tryAgain), t + "[agent] pair refused: http_500\n"},
      {"already paired", alreadyPairedError(), 409, refusal("already_paired", "This computer is already paired."), ""},
      {"a pairing already running", pairInProgressError(), 409,
       refusal("pair_in_progress", "Still pairing — give it a moment."), ""},
      {"saving failed", save, 500, refusal("save_failed", tryAgain),
       t + "[status] pair: paired, but the configuration could not be saved: disk full\n"},
      {"the listener did not come up", wrapf(listenerFailedError(), "{}", listenerFailedError()), 500,
       refusal("listener_failed", tryAgain), t + "[status] pair: the DNS listener did not come up\n"},
      {"the listener is slow", slow, 503,
       refusal("listener_slow", "Check http://127.0.0.1:8453 — it should say Protected."),
       t + "[status] pair: the DNS listener is still starting\n"},
      {"no system DNS servers", noSystemDNSError(), 502,
       refusal("pair_failed", "Couldn't reach Vorel — check your connection and try again."),
       t + "[status] pair: no system DNS servers found — cannot capture bootstrap resolvers\n"},
      {"the service unreachable", unreachable, 502,
       refusal("pair_failed", "Couldn't reach Vorel — check your connection and try again."),
       t + "[status] pair: " + unreachable.text() + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    agent_.script([&](auto& s) {
      s.pair = PairResult{};
      s.pairError = c.err;
    });
    log.clear();
    RawReply r = send(post("/pair", R"({"code":"ab12-cd34"})"));
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.answer);
    EXPECT_EQ(log.text(), c.logged);
  }
}

TEST_F(StatusServerTest, PauseAndResumeOutcomes) {
  struct Case {
    const char* name;
    std::string target;
    PauseOutcome outcome;
    unsigned status;
    std::string answer;
  } cases[] = {
      {"an untimed pause not yet reported", "/pause", done(true, false), 200, "{\"paused\":true,\"reported\":false}\n"},
      {"a timed pause", "/pause", done(true, true, 1700000900), 200,
       "{\"paused\":true,\"reported\":true,\"until\":1700000900}\n"},
      {"a resume", "/resume", done(false, true), 200, "{\"paused\":false,\"reported\":true}\n"},
      {"not paired", "/pause", failed(notPairedError()), 409,
       refusal("not_paired", "Pair with your phone or tablet first.")},
      {"timed pauses not available", "/pause", failed(timedPauseUnavailableError()), 409,
       refusal("timed_pause_unavailable",
               "Pausing for a set time isn't available on this computer yet. Try again in a minute.")},
      {"no connection", "/pause", failed(noConnectionError()), 503,
       refusal("no_connection", "Can't reach Vorel right now. Pausing needs a connection.")},
      {"resume failed", "/resume", failed(wrapf(resumeFailedError(), "{}: 502", resumeFailedError())), 502,
       refusal("resume_failed",
               "Couldn't reach Vorel to turn it back on. It turns back on by itself at the time "
               "shown. Try again in a minute.")},
      {"the service refused the pause", "/pause", failed(pauseRefusedError()), 502,
       refusal("pause_failed", "Couldn't pause right now. Try again in a minute.")},
      {"anything else", "/resume", failed(makeError("write paused marker: disk full")), 500,
       refusal("internal", "write paused marker: disk full")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    agent_.script([&](auto& s) { s.pause = s.resume = c.outcome; });
    RawReply r = send(post(c.target, ""));
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.answer);
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    expectSecurityHeaders(r);
  }
}

TEST_F(StatusServerTest, RepairOutcomes) {
  struct Case {
    const char* name;
    Error err;
    unsigned status;
    std::string answer;
  };
  const Status status{.Paired = true, .Protected = true, .Server = "dns.vorel.example"};
  const Case cases[] = {
      {"repaired: the fresh status", Error(), 200, toJSON(status)},
      {"not paired", notPairedError(), 409, refusal("not_paired", "Pair with your phone or tablet first.")},
      {"still starting", listenerNotUpError(), 503,
       refusal("starting", "Vorel is still starting. Try again in a moment.")},
      {"anything else", notElevatedError(), 500,
       refusal("repair_failed", "Vorel couldn't reconnect this computer. Try again in a moment, and restart this "
                                "computer if it keeps failing.")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    agent_.script([&](auto& s) {
      s.status = status;
      s.repair = c.err;
    });
    RawReply r = send(post("/repair", ""));
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.answer);
    EXPECT_EQ(agent_.takeCalls(), std::vector<std::string>{"Repair()"});
  }
}

TEST_F(StatusServerTest, ServesLocalClient) {
  const Status status{.Paired = true, .TimedPause = true, .Server = "dns.vorel.example", .UptimeSecs = 5};
  agent_.script([&](auto& s) {
    s.status = status;
    s.pause = failed(notPairedError());
    s.pair = PairResult{.Categories = 3};
    s.pairError = Error();
  });
  LocalClient client("http://127.0.0.1:" + std::to_string(port_), newLocalHttpClient());

  auto got = runOn(io_, client.Status());
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, status);

  auto paired = runOn(io_, client.Pair("  ab12-cd34 ", ""));
  ASSERT_TRUE(paired) << paired.error().text();
  EXPECT_EQ(paired->Categories, 3);

  auto paused = runOn(io_, client.PauseFor(15));
  ASSERT_FALSE(paused);
  EXPECT_EQ(paused.error().text(), "Pair with your phone or tablet first.");
  ASSERT_NE(paused.error().as<LocalError>(), nullptr);
  EXPECT_EQ(paused.error().as<LocalError>()->Reason, "not_paired");
  EXPECT_EQ(agent_.takeCalls(), (std::vector<std::string>{"Pair(ab12-cd34, )", "Pause(15)"}));
}

TEST_F(StatusServerTest, StopEndsEveryConnectionAtOnce) {
  LogCapture log;
  OneShot hold;
  agent_.script([&](auto& s) { s.holdPair = &hold; });
  RawClient idle(io_, port_);
  EXPECT_EQ(idle.send(get("/status.json")).status, 200u);
  RawClient pairing(io_, port_);
  pairing.write(post("/pair", R"({"code":"ab12-cd34"})"));
  ASSERT_TRUE(agent_.pairEntered.waitFor(5s));
  // A pairing that waits on the service holds up no one else.
  EXPECT_EQ(send(get("/status.json")).status, 200u);

  stop_.release();
  EXPECT_TRUE(idle.closedByServer());
  EXPECT_TRUE(pairing.closedByServer());
  // The handler still waits on the agent, and the service with it: the agent stays in use.
  EXPECT_FALSE(served_.released());
  hold.release();
  EXPECT_TRUE(served_.waitFor(5s));
  boost::system::error_code ec;
  tcp::socket late(io_);
  late.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_), ec);
  EXPECT_EQ(ec, asio::error::connection_refused);
  EXPECT_EQ(log.text(), "");  // a stop is the normal end
}

TEST(StatusServerEnd, AnAbnormalEndIsLogged) {
  LogCapture log;
  asio::io_context io;
  FakeAgent agent;
  OneShot stop;
  auto unopened = std::make_shared<tcp::acceptor>(io);
  bool ended = false;
  asio::co_spawn(io, serveStatus(agent, unopened, stop), [&](std::exception_ptr) { ended = true; });
  io.run_for(5s);
  EXPECT_TRUE(ended);
  const std::string why = boost::system::error_code(asio::error::bad_descriptor).message();
  EXPECT_EQ(log.text(), "2023/11/14 22:13:20 [status] serve: listener: " + why + "\n");
}

TEST(StatusServerEnd, OnlyTheStopSignalEndsServing) {
  using namespace asio::experimental::awaitable_operators;
  LogCapture log;
  asio::io_context io;
  FakeAgent agent;
  OneShot stop, giveUp;
  auto listener = std::make_shared<tcp::acceptor>(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  bool ended = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        // The losing side of || is cancelled: the server must not take that for a stop.
        auto serving = serveStatus(agent, listener, stop);
        auto caller = giveUp.wait();
        co_await (std::move(serving) || std::move(caller));
      },
      [&](std::exception_ptr) { ended = true; });
  auto settle = [&] {
    io.restart();
    while (io.poll() > 0) {
    }
  };
  settle();
  giveUp.release();
  settle();
  EXPECT_FALSE(ended);
  EXPECT_TRUE(listener->is_open());
  stop.release();
  settle();
  EXPECT_TRUE(ended);
  EXPECT_EQ(log.text(), "");
}

class StatusServerShortWaitTest : public StatusServerTest {
 protected:
  void SetUp() override {
    settings_.headerWait = 200ms;
    StatusServerTest::SetUp();
  }
};

TEST_F(StatusServerShortWaitTest, ClosesConnectionsWhoseHeaderIsSlow) {
  RawClient slow(io_, port_);
  RawClient idle(io_, port_);
  EXPECT_EQ(idle.send(get("/status.json")).status, 200u);
  // Half a header, then nothing; and a kept connection that sends no further request.
  slow.write("GET /status.json HTTP/1.1\r\nHost: ");
  EXPECT_TRUE(slow.closedByServer());
  EXPECT_TRUE(idle.closedByServer());
}

}  // namespace
}  // namespace vorel
