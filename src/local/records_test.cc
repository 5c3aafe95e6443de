#include "local/records.h"

#include <gtest/gtest.h>

#include <string>

namespace vorel {
namespace {

// Every field set, none of them to its empty value.
Status fullStatus() {
  return Status{.Paired = true,
                .Protected = false,
                .Paused = true,
                .PauseUnreported = true,
                .TimedPause = true,
                .PauseUntil = 1700000900,
                .FailOpen = true,
                .DNSDrifted = true,
                .ResolverBypassed = true,
                .ResolverProbeArmed = true,
                .Server = "dns.vorel.example",
                .UptimeSecs = 3601,
                .Queries = 12,
                .Bypassed = 3,
                .FailedOpen = 2,
                .CacheHits = 5,
                .Blocked7d = 40,
                .Blocked7dKnown = true,
                .Disowned = true,
                .UpdateAvailable = "1.4.0",
                .UpdateURL = "https://vorel.example/vorel-1.4.0.msi",
                .UpdateSHA256 = "ab01"};
}

TEST(RecordsTest, StatusKeysInOrderWithEmptyOptionalsLeftOut) {
  struct Case {
    const char* name;
    Status status;
    std::string json;
  } cases[] = {
      {"empty: only the keys that are always there", Status{},
       R"({"paired":false,"protected":false,"paused":false,"fail_open":false,"dns_drifted":false,"server":"",)"
       R"("uptime_seconds":0,"queries_since_start":0,"bypassed_since_start":0,"failed_open_since_start":0,)"
       R"("cache_hits_since_start":0})"
       "\n"},
      {"every field", fullStatus(),
       R"({"paired":true,"protected":false,"paused":true,"pause_unreported":true,"timed_pause":true,)"
       R"("pause_until":1700000900,"fail_open":true,"dns_drifted":true,"resolver_bypassed":true,)"
       R"("resolver_probe_armed":true,"server":"dns.vorel.example","uptime_seconds":3601,"queries_since_start":12,)"
       R"("bypassed_since_start":3,"failed_open_since_start":2,"cache_hits_since_start":5,"blocked_7d":40,)"
       R"("blocked_7d_known":true,"disowned":true,"update_available":"1.4.0",)"
       R"("update_url":"https://vorel.example/vorel-1.4.0.msi","update_sha256":"ab01"})"
       "\n"},
      {"a known count of zero keeps its flag only", Status{.Paired = true, .Blocked7d = 0, .Blocked7dKnown = true},
       R"({"paired":true,"protected":false,"paused":false,"fail_open":false,"dns_drifted":false,"server":"",)"
       R"("uptime_seconds":0,"queries_since_start":0,"bypassed_since_start":0,"failed_open_since_start":0,)"
       R"("cache_hits_since_start":0,"blocked_7d_known":true})"
       "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(toJSON(c.status), c.json);
    auto back = decodeStatus(c.json);
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(*back, c.status);
  }
}

TEST(RecordsTest, AnswersAndRefusals) {
  struct Case {
    const char* name;
    std::string got, want;
  } cases[] = {
      {"pair without a warning", toJSON(PairResponse{.Categories = 5}), "{\"categories\":5}\n"},
      {"pair with a warning", toJSON(PairResponse{.Categories = 65535, .Warning = "DNS — set it by hand"}),
       "{\"categories\":65535,\"warning\":\"DNS — set it by hand\"}\n"},
      {"untimed pause", toJSON(PauseResponse{.Paused = true}), "{\"paused\":true,\"reported\":false}\n"},
      {"timed pause", toJSON(PauseResponse{.Paused = true, .Reported = true, .Until = 1700000900}),
       "{\"paused\":true,\"reported\":true,\"until\":1700000900}\n"},
      {"refusal with quotes in its message", toJSON(LocalError("bad_json", "body must be {\"code\": \"XXXX-XXXX\"}")),
       R"({"error":"bad_json","message":"body must be {\"code\": \"XXXX-XXXX\"}"})"
       "\n"},
      {"text that is not UTF-8 is replaced, not thrown", toJSON(PairResponse{.Categories = 1, .Warning = "a\xff"}),
       "{\"categories\":1,\"warning\":\"a\xEF\xBF\xBD\"}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.want);
  }
}

TEST(RecordsTest, DecodersSkipUnknownKeysAndKeepMissingOnesEmpty) {
  auto status = decodeStatus(" {\"paired\": true, \"server\": null, \"from_a_later_version\": [1, 2]}\n");
  ASSERT_TRUE(status) << status.error().text();
  EXPECT_EQ(*status, Status{.Paired = true});

  auto pair = decodePairResponse(R"({"categories": 7, "warning": "w"})");
  ASSERT_TRUE(pair) << pair.error().text();
  EXPECT_EQ(*pair, (PairResponse{.Categories = 7, .Warning = "w"}));

  auto pause = decodePauseResponse(R"({"paused": false, "reported": true})");
  ASSERT_TRUE(pause) << pause.error().text();
  EXPECT_EQ(*pause, (PauseResponse{.Paused = false, .Reported = true}));

  auto refusal = decodeLocalError(R"({"error": "not_paired", "message": "Pair with your phone or tablet first."})");
  ASSERT_TRUE(refusal) << refusal.error().text();
  EXPECT_EQ((*refusal)->Reason, "not_paired");
  EXPECT_EQ((*refusal)->Message, "Pair with your phone or tablet first.");
}

// Each decoder as the error it makes of a text (none when the text decodes).
using Decode = Error (*)(std::string_view);
Error statusError(std::string_view t) { return decodeStatus(t).error(); }
Error pairError(std::string_view t) { return decodePairResponse(t).error(); }
Error pauseError(std::string_view t) { return decodePauseResponse(t).error(); }
Error refusalError(std::string_view t) { return decodeLocalError(t).error(); }

TEST(RecordsTest, DecodersRefuseWhatTheyCannotRead) {
  struct Case {
    const char* name;
    Decode decode;
    std::string text;
    std::string want;
  } cases[] = {
      {"empty", statusError, "", "decode status: not JSON"},
      {"plain text", refusalError, "forbidden\n", "decode refusal: not JSON"},
      {"cut off", statusError, R"({"paired":tr)", "decode status: not JSON"},
      {"trailing text", pauseError, R"({"paused":true} and more)", "decode pause answer: not JSON"},
      {"not an object", statusError, "[true]", "decode status: not a JSON object"},
      {"boolean as text", statusError, R"({"paired":"true"})", "decode status: field paired: not a boolean"},
      {"string as number", statusError, R"({"server":1})", "decode status: field server: not a string"},
      {"fraction", statusError, R"({"uptime_seconds":1.5})", "decode status: field uptime_seconds: not an integer"},
      {"beyond 64 bits", statusError, R"({"queries_since_start":9223372036854775808})",
       "decode status: field queries_since_start: out of range"},
      {"categories beyond 16 bits", pairError, R"({"categories":65536})",
       "decode pair answer: field categories: out of range"},
      {"negative categories", pairError, R"({"categories":-1})", "decode pair answer: field categories: out of range"},
      {"until as text", pauseError, R"({"until":"soon"})", "decode pause answer: field until: not an integer"},
      {"message as number", refusalError, R"({"error":"x","message":5})",
       "decode refusal: field message: not a string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.decode(c.text).text(), c.want);
  }
}

// Whatever answers on the port may send 64 KiB of brackets: a value inside more than 32 containers
// is refused as it is read, whichever record it was read as. A key this version does not know may
// still hold 32 levels of empty arrays.
TEST(RecordsTest, DecodersRefuseNestingPastThirtyTwoLevels) {
  auto nested = [](int depth) {
    return R"({"from_a_later_version":)" + std::string(depth, '[') + std::string(depth, ']') + "}";
  };
  struct Case {
    const char* name;
    Decode decode;
    int depth;
    std::string want;  // "" when it decodes
  } cases[] = {
      {"status at 32", statusError, 32, ""},
      {"status at 33", statusError, 33, "decode status: nested deeper than 32 levels"},
      {"pair answer at 32", pairError, 32, ""},
      {"pair answer at 33", pairError, 33, "decode pair answer: nested deeper than 32 levels"},
      {"pause answer at 32", pauseError, 32, ""},
      {"pause answer at 33", pauseError, 33, "decode pause answer: nested deeper than 32 levels"},
      {"refusal at 32", refusalError, 32, ""},
      {"refusal at 33", refusalError, 33, "decode refusal: nested deeper than 32 levels"},
      {"64 KiB of brackets", statusError, 32768, "decode status: nested deeper than 32 levels"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.decode(nested(c.depth)).text(), c.want);
  }
}

TEST(RecordsTest, ARefusalIsAnErrorWhoseTextIsItsMessage) {
  Error refusal = makeTypedError<LocalError>("not_paired", "Pair with your phone or tablet first.");
  Error wrapped = wrapf(refusal, "pause: {}", refusal);
  EXPECT_EQ(refusal.text(), "Pair with your phone or tablet first.");
  ASSERT_NE(wrapped.as<LocalError>(), nullptr);
  EXPECT_EQ(wrapped.as<LocalError>()->Reason, "not_paired");
}

}  // namespace
}  // namespace vorel
