#include "status/local_api.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "base/testing.h"
#include "service/server_client.h"
#include "status/agent_errors.h"
#include "status/status_server_testing.h"

namespace vorel {
namespace {

using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

constexpr char kHost[] = "127.0.0.1:8453";

// A request as the connection code hands it over: its header, and its body as sent.
struct Request {
  std::string method = "GET";
  std::string target = "/";
  std::vector<std::string> hosts = {kHost};
  std::string guard;
  std::string body;
  bool cutOff = false;  // the client stopped sending part way through `body`
};

class LocalApiTest : public testing::Test {
 protected:
  // The answer to `r`, with its body read the way the connection code reads it: only after the
  // request was admitted, and only up to the admitted limit.
  LocalAnswer answer(const Request& r) {
    LocalRequestHead head{.method = r.method, .target = r.target, .guard = r.guard};
    for (const std::string& h : r.hosts) head.hosts.push_back(h);
    auto admitted = admit(head, allowed_);
    if (const LocalAnswer* refused = std::get_if<LocalAnswer>(&admitted)) return *refused;
    const Admission& go = std::get<Admission>(admitted);
    LocalBody body;
    if (go.bodyLimit > 0) {
      body.text = r.body.substr(0, go.bodyLimit);
      body.end = r.cutOff                         ? LocalBody::End::kCutOff
                 : r.body.size() <= go.bodyLimit ? LocalBody::End::kWhole
                                                 : LocalBody::End::kPastLimit;
    }
    return run(respond(agent_, go, body));
  }
  LocalAnswer post(std::string target, std::string body = "", std::string guard = "1") {
    return answer(Request{.method = "POST", .target = std::move(target), .guard = std::move(guard), .body = body});
  }

  static LocalAnswer run(asio::awaitable<LocalAnswer> task) {
    asio::io_context io;
    std::optional<LocalAnswer> out;
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { out = co_await std::move(task); },
        [](std::exception_ptr e) {
          if (e) std::rethrow_exception(e);
        });
    io.run();
    return out.value();
  }

  HostSet allowed_ = allowedHosts(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 8453));
  FakeAgent agent_;
};


TEST(AllowedHosts, TheListenersOwnAddressAndItsPortUnderBothNames) {
  auto at = [](const char* address, uint16_t port) {
    return allowedHosts(tcp::endpoint(asio::ip::make_address(address), port));
  };
  EXPECT_EQ(at("127.0.0.1", 8453), (HostSet{"127.0.0.1:8453", "localhost:8453"}));
  EXPECT_EQ(at("127.0.0.1", 40001), (HostSet{"127.0.0.1:40001", "localhost:40001"}));
  EXPECT_EQ(at("::1", 8453), (HostSet{"127.0.0.1:8453", "[::1]:8453", "localhost:8453"}));
}

TEST_F(LocalApiTest, ServesOnlyItsOwnHostNames) {
  struct Case {
    const char* name;
    std::vector<std::string> hosts;
    std::string method, target;
    unsigned status;
  } cases[] = {
      {"localhost with the port", {"localhost:8453"}, "GET", "/status.json", 200},
      {"127.0.0.1 with the port", {"127.0.0.1:8453"}, "GET", "/status.json", 200},
      {"localhost without the port", {"localhost"}, "GET", "/status.json", 403},
      {"127.0.0.1 without the port", {"127.0.0.1"}, "GET", "/status.json", 403},
      {"another port", {"localhost:1"}, "GET", "/status.json", 403},
      {"another name", {"vorel.example:8453"}, "GET", "/", 403},
      {"a name rebound to the loopback", {"127.0.0.1.evil.example:8453"}, "GET", "/", 403},
      {"userinfo before the name", {"localhost:8453@evil.example"}, "GET", "/", 403},
      {"the name in capitals", {"LOCALHOST:8453"}, "GET", "/", 403},
      {"a trailing dot", {"localhost.:8453"}, "GET", "/", 403},
      {"the IPv6 loopback", {"[::1]:8453"}, "GET", "/", 403},
      {"an empty Host", {""}, "GET", "/", 403},
      {"no Host at all", {}, "GET", "/", 403},
      {"a second Host, even the same", {"localhost:8453", "localhost:8453"}, "GET", "/", 403},
      {"a second Host naming another computer", {"localhost:8453", "vorel.example"}, "GET", "/", 403},
      {"an action from another name, guard and all", {"vorel.example:8453"}, "POST", "/pause", 403},
      {"a path with no route from another name", {"vorel.example:8453"}, "PUT", "/x", 403},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LocalAnswer a = answer(Request{.method = c.method, .target = c.target, .hosts = c.hosts, .guard = "1"});
    EXPECT_EQ(a.status, c.status);
    if (c.status == 403) {
      EXPECT_EQ(a.body, "forbidden\n");
      EXPECT_EQ(a.header("Content-Type"), "text/plain; charset=utf-8");
    } else {
      EXPECT_EQ(a.header("Content-Type"), "application/json");
    }
  }
  EXPECT_EQ(agent_.takeCalls(), std::vector<std::string>{});
}

TEST_F(LocalApiTest, RoutesByMethodAndPath) {
  agent_.script([](auto& s) { s.status = Status{.Paired = true, .Server = "dns.vorel.example"}; });
  struct Case {
    const char* name;
    std::string method, target;
    unsigned status;
    std::string allow, contentType, cacheControl;
  } cases[] = {
      {"the status", "GET", "/status.json", 200, "", "application/json", "no-store"},
      {"the status, asked for its header", "HEAD", "/status.json?t=1", 200, "", "application/json", "no-store"},
      {"the page", "GET", "/", 200, "", "text/html; charset=utf-8", "no-store"},
      {"a GET of an action path shows the page", "GET", "/pair", 200, "", "text/html; charset=utf-8", "no-store"},
      {"a GET of any other path shows the page", "GET", "/some/where?x=1", 200, "", "text/html; charset=utf-8",
       "no-store"},
      {"the status path with more after it shows the page", "GET", "/status.json/x", 200, "",
       "text/html; charset=utf-8", "no-store"},
      {"a font", "GET", "/assets/inter.woff2", 200, "", "font/woff2", "public, max-age=604800, immutable"},
      {"the other font, asked for its header", "HEAD", "/assets/space-grotesk.woff2?v=2", 200, "", "font/woff2",
       "public, max-age=604800, immutable"},
      {"a font not served", "GET", "/assets/other.woff2", 404, "", "text/plain; charset=utf-8", ""},
      {"the assets folder itself", "GET", "/assets/", 404, "", "text/plain; charset=utf-8", ""},
      {"a path below a font", "GET", "/assets/inter.woff2/x", 404, "", "text/plain; charset=utf-8", ""},
      {"a way out of the assets", "GET", "/assets/../page.html", 404, "", "text/plain; charset=utf-8", ""},
      {"a target that is no path", "GET", "*", 404, "", "text/plain; charset=utf-8", ""},
      {"PUT of the status", "PUT", "/status.json", 405, "GET, HEAD", "text/plain; charset=utf-8", ""},
      {"POST of the status", "POST", "/status.json", 405, "GET, HEAD", "text/plain; charset=utf-8", ""},
      {"POST of another path", "POST", "/other", 405, "GET, HEAD", "text/plain; charset=utf-8", ""},
      {"POST below an action path", "POST", "/pause/15", 405, "GET, HEAD", "text/plain; charset=utf-8", ""},
      {"POST under the assets", "POST", "/assets/x", 405, "GET, HEAD", "text/plain; charset=utf-8", ""},
      {"DELETE of an action path", "DELETE", "/pause", 405, "GET, HEAD, POST", "text/plain; charset=utf-8", ""},
      {"a method in small letters", "post", "/pause", 405, "GET, HEAD, POST", "text/plain; charset=utf-8", ""},
      {"OPTIONS of the page", "OPTIONS", "/", 405, "GET, HEAD", "text/plain; charset=utf-8", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LocalAnswer a = answer(Request{.method = c.method, .target = c.target, .guard = "1"});
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.header("Allow"), c.allow);
    EXPECT_EQ(a.header("Content-Type"), c.contentType);
    EXPECT_EQ(a.header("Cache-Control"), c.cacheControl);
    if (c.status == 404) {
      EXPECT_EQ(a.body, "404 page not found\n");
    }
    if (c.status == 405) {
      EXPECT_EQ(a.body, "405 method not allowed\n");
    }
  }
  EXPECT_EQ(agent_.takeCalls(), std::vector<std::string>{});
}

TEST_F(LocalApiTest, ActionsNeedTheGuardHeader) {
  agent_.script([](auto& s) {
    s.pause = done(true, true);
    s.resume = done(false, true);
  });
  const std::string refused = refusal("forbidden", "missing X-Vorel-Local header");
  struct Case {
    const char* name;
    std::string target, guard;
    unsigned status;
    std::string body;
    std::vector<std::string> calls;
  } cases[] = {
      {"pause without it", "/pause", "", 403, refused, {}},
      {"pair without it", "/pair", "", 403, refused, {}},
      {"resume without it", "/resume", "", 403, refused, {}},
      {"repair without it", "/repair", "", 403, refused, {}},
      {"pause with any value", "/pause", "yes", 200, "{\"paused\":true,\"reported\":true}\n", {"Pause(0)"}},
      {"resume with it", "/resume", "1", 200, "{\"paused\":false,\"reported\":true}\n", {"Resume()"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LocalAnswer a = post(c.target, "", c.guard);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.body, c.body);
    EXPECT_EQ(a.header("Content-Type"), "application/json");
    EXPECT_EQ(agent_.takeCalls(), c.calls);
  }
}

TEST_F(LocalApiTest, ReadsABodyOnlyWhereOneCounts) {
  // Only a refusal needs no body, and only pairing and pausing read one.
  struct Case {
    std::string method, target, guard;
    size_t limit;  // SIZE_MAX: refused on the header
  } cases[] = {
      {"POST", "/pair", "1", 1024},  {"POST", "/pause", "1", 256},     {"POST", "/resume", "1", 0},
      {"POST", "/repair", "1", 0},   {"POST", "/pair", "", SIZE_MAX}, {"GET", "/status.json", "", 0},
      {"PUT", "/pair", "1", SIZE_MAX},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    auto admitted = admit(LocalRequestHead{.method = c.method, .target = c.target, .hosts = {kHost}, .guard = c.guard},
                          allowed_);
    if (c.limit == SIZE_MAX) {
      EXPECT_TRUE(std::holds_alternative<LocalAnswer>(admitted));
    } else {
      ASSERT_TRUE(std::holds_alternative<Admission>(admitted));
      EXPECT_EQ(std::get<Admission>(admitted).bodyLimit, c.limit);
    }
  }
}

TEST_F(LocalApiTest, PauseBodies) {
  agent_.script([](auto& s) { s.pause = done(true, false); });
  const std::string ok = "{\"paused\":true,\"reported\":false}\n";
  struct Case {
    const char* name;
    std::string body;
    std::vector<std::string> calls;  // none: refused as bad_json
    bool cutOff = false;
  } cases[] = {
      {"empty", "", {"Pause(0)"}},
      {"white space only", " \r\n\t", {"Pause(0)"}},
      {"no minutes", "{}", {"Pause(0)"}},
      {"minutes null", R"({"minutes": null})", {"Pause(0)"}},
      {"zero", R"({"minutes": 0})", {"Pause(0)"}},
      {"fifteen", R"({"minutes": 15})", {"Pause(15)"}},
      {"sixty with white space around", "\n {\"minutes\":60}  \n", {"Pause(60)"}},
      {"a length not offered", R"({"minutes": 30})", {}},
      {"a negative length", R"({"minutes": -15})", {}},
      {"a length past any integer", R"({"minutes": 18446744073709551631})", {}},
      {"minutes as text", R"({"minutes": "15"})", {}},
      {"minutes as a fraction", R"({"minutes": 15.0})", {}},
      {"minutes as true", R"({"minutes": true})", {}},
      {"text after the object", R"({"minutes": 15} please)", {}},
      {"a second object", R"({"minutes": 15}{"minutes": 60})", {}},
      {"not an object", "[15]", {}},
      {"a bare number", "15", {}},
      {"cut off inside", R"({"minutes": 1)", {}},
      {"a comment", R"({"minutes": 15 /* or 60 */})", {}},
      {"a valid object longer than 256 bytes", R"({"minutes": 15, "note": ")" + std::string(300, 'a') + "\"}", {}},
      {"a valid object of exactly 256 bytes",
       R"({"minutes": 15, "note": ")" + std::string(256 - 27, 'a') + "\"}",
       {"Pause(15)"}},
      {"an object, then white space past 256 bytes", R"({"minutes": 15})" + std::string(300, ' '), {}},
      {"a whole object the client stopped sending after", R"({"minutes": 15})", {}, true},
      {"minutes twice", R"({"minutes": 30, "minutes": 15})", {}},
      {"a key twice further in", R"({"minutes": 15, "note": {"a": 1, "a": 2}})", {}},
      {"the same key in two objects", R"({"minutes": 15, "note": {"minutes": 1}})", {"Pause(15)"}},
      {"invalid UTF-8 in a string", "{\"minutes\": 15, \"note\": \"\xff\"}", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LocalAnswer a =
        answer(Request{.method = "POST", .target = "/pause", .guard = "1", .body = c.body, .cutOff = c.cutOff});
    EXPECT_EQ(a.status, c.calls.empty() ? 400u : 200u);
    EXPECT_EQ(a.body, c.calls.empty() ? kPauseBadJSON : ok);
    EXPECT_EQ(a.header("Content-Type"), "application/json");
    EXPECT_EQ(agent_.takeCalls(), c.calls);
  }
}

TEST_F(LocalApiTest, PairBodies) {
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
    bool cutOff = false;
  } cases[] = {
      {"code and server without their white space",
       R"({"code": " ab12-cd34\t", "server": " dns.example "})",
       200,
       ok,
       {"Pair(ab12-cd34, dns.example)"}},
      {"no server", R"({"code":"ab12-cd34"})", 200, ok, {"Pair(ab12-cd34, )"}},
      {"a null server", R"({"code":"ab12-cd34","server":null})", 200, ok, {"Pair(ab12-cd34, )"}},
      {"white space before the object", " \n{\"code\":\"ab12-cd34\"}", 200, ok, {"Pair(ab12-cd34, )"}},
      {"text after the object is not read", R"({"code":"ab12-cd34"} and more)", 200, ok, {"Pair(ab12-cd34, )"}},
      {"text after the object that repeats a key", R"({"code":"ab12-cd34"} {"code":"x"})", 200, ok,
       {"Pair(ab12-cd34, )"}},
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
      {"cut off inside", R"({"code":"ab12)", 400, kPairBadJSON, {}},
      {"a whole object the client stopped sending after", R"({"code":"ab12-cd34"})", 400, kPairBadJSON, {}, true},
      {"a code that is a number", R"({"code": 12345678})", 400, kPairBadJSON, {}},
      {"a server that is an object", R"({"code":"ab12-cd34","server":{}})", 400, kPairBadJSON, {}},
      {"not an object", R"(["ab12-cd34"])", 400, kPairBadJSON, {}},
      {"the code twice", R"({"code":"ab12-cd34","code":"zz99-yy88"})", 400, kPairBadJSON, {}},
      {"a key twice further in", R"({"code":"ab12-cd34","x":{"a":1,"a":2}})", 400, kPairBadJSON, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LocalAnswer a =
        answer(Request{.method = "POST", .target = "/pair", .guard = "1", .body = c.body, .cutOff = c.cutOff});
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.body, c.answer);
    EXPECT_EQ(a.header("Content-Type"), "application/json");
    EXPECT_EQ(agent_.takeCalls(), c.calls);
  }
}

TEST_F(LocalApiTest, PairFailuresBecomeRefusals) {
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
      {"another service without an administrator", foreignServerError(), 403,
       refusal("foreign_server",
               "This computer pairs with Vorel's own service here. An administrator can pair it with another "
               "service from the command line: voreld pair -code XXXX-XXXX -server <host>."),
       ""},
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
    LocalAnswer a = post("/pair", R"({"code":"ab12-cd34"})");
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.body, c.answer);
    EXPECT_EQ(log.text(), c.logged);
  }
}

TEST_F(LocalApiTest, PauseAndResumeOutcomes) {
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
    LocalAnswer a = post(c.target);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.body, c.answer);
    EXPECT_EQ(a.header("Content-Type"), "application/json");
  }
}

TEST_F(LocalApiTest, RepairOutcomes) {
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
      {"anything else", makeError("point DNS: access denied"), 500,
       refusal("repair_failed", "Vorel couldn't reconnect this computer. Try again in a moment, and restart this "
                                "computer if it keeps failing.")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    agent_.script([&](auto& s) {
      s.status = status;
      s.repair = c.err;
    });
    LocalAnswer a = post("/repair");
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.body, c.answer);
    EXPECT_EQ(a.header("Cache-Control"), c.err ? "" : "no-store");
    EXPECT_EQ(agent_.takeCalls(), std::vector<std::string>{"Repair()"});
  }
}

}  // namespace
}  // namespace vorel
