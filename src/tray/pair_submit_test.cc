#include "tray/pair_submit.h"

#include <gtest/gtest.h>

#include <optional>

#include "local/local_client.h"

namespace vorel {
namespace {

Error refused(std::string reason, std::string message = "The agent says no.") {
  return Error(std::make_shared<LocalError>(std::move(reason), std::move(message)));
}

TEST(PairSubmit, NormalizePairInput) {
  struct Case {
    std::string typed, code;
  } cases[] = {
      {"ab12-cd34", "AB12CD34"},
      {"  AB12 cd34\t", "AB12CD34"},
      {"ab12–cd34", "AB12CD34"},  // an en dash from a phone's keyboard
      {"äb12ｃd34", "B12D34"},    // other letters, full-width forms
      {"ab\xff\xc3"
       "12",
       "AB12"},  // bytes that are not UTF-8
      {"---", ""},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(normalizePairInput(c.typed), c.code) << c.typed;
}

TEST(PairSubmit, WhatTheWindowDoesAfterAFailure) {
  struct Case {
    Error err;
    PairNext next;
  } cases[] = {
      {agentNotRunningError(), PairNext::kAgainKept},
      {wrapf(agentNotRunningError(), "{}", agentNotRunningError()), PairNext::kAgainKept},
      {makeError("/pair: HTTP 403"), PairNext::kClose},
      {refused("link_code_invalid"), PairNext::kAgainEmpty},
      {refused("save_failed"), PairNext::kAgainEmpty},
      {refused("pair_failed"), PairNext::kAgainKept},
      {refused("ip_rate_limit"), PairNext::kAgainKept},
      {refused("pair_in_progress"), PairNext::kAgainKept},
      {refused("internal"), PairNext::kAgainKept},
      {refused("http_502"), PairNext::kAgainKept},
      {refused("http_5"), PairNext::kAgainKept},
      {refused("http_4"), PairNext::kClose},
      {refused("http_"), PairNext::kClose},
      {refused("device_limit"), PairNext::kClose},
      {refused("already_paired"), PairNext::kClose},
  };
  for (const Case& c : cases) EXPECT_EQ(nextAfter(c.err), c.next) << c.err.text();
  EXPECT_EQ(pairNextText(PairNext::kAgainEmpty), "again with an empty field");
  EXPECT_EQ(pairNextText(static_cast<PairNext>(7)), "unknown");
}

class ScriptedPairer : public Pairer {
 public:
  asio::awaitable<Result<PairResponse>> Pair(std::string code, std::string server) override {
    asked.push_back(code + "|" + server);
    co_return answer;
  }
  Result<PairResponse> answer = PairResponse{};
  std::vector<std::string> asked;
};

PairAttempt submit(ScriptedPairer& pairer, std::string typed) {
  asio::io_context io;
  std::optional<PairAttempt> out;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { out = co_await submitPairCode(pairer, typed); }, asio::detached);
  io.run();
  return out.value();
}

TEST(PairSubmit, AnAttemptAndItsOutcome) {
  const std::string notOn =
      "This computer is paired, but protection isn't on yet. Right-click the Vorel icon next to the clock (behind the "
      "^ arrow) and choose Open Vorel to finish.";
  struct Case {
    const char* name;
    Result<PairResponse> answer;
    PairAttempt want;
  } cases[] = {
      {"paired", PairResponse{.Categories = 3}, {"This computer is paired. Vorel is protecting it now.", true}},
      {"paired, DNS not pointed", PairResponse{.Warning = "Set DNS by hand."}, {notOn, true}},
      {"paired, the listener still starting", refused("listener_slow", "Check the page."), {notOn, true}},
      {"a wrong code",
       refused("link_code_invalid", "That code didn't work."),
       {"That code didn't work.", false, PairNext::kAgainEmpty}},
      {"the agent not running",
       agentNotRunningError(),
       {"Couldn't reach Vorel on this computer. Try again in a minute. If this page won't open then, restart the "
        "computer.",
        false, PairNext::kAgainKept}},
      // Slow to answer: the code stays in the field, and no other path spends it meanwhile.
      {"the agent busy",
       agentBusyError(),
       {"The Vorel agent is busy and didn't answer in time — try again in a minute.", false, PairNext::kAgainKept}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPairer pairer;
    pairer.answer = c.answer;
    EXPECT_EQ(submit(pairer, " ab12-cd34 "), c.want);
    EXPECT_EQ(pairer.asked, std::vector<std::string>{"AB12CD34|"});
  }
  ScriptedPairer pairer;
  EXPECT_EQ(submit(pairer, " - "), PairAttempt{});
  EXPECT_EQ(pairer.asked, std::vector<std::string>{});
}

}  // namespace
}  // namespace vorel
