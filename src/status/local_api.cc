#include "status/local_api.h"

#include <optional>

#include "base/log.h"
#include "base/text.h"
#include "local/records.h"
#include "service/server_client.h"
#include "status/agent_errors.h"
#include "status/page.h"

namespace vorel {
namespace {

constexpr char kPairBadJSON[] = "body must be {\"code\": \"XXXX-XXXX\"}";
constexpr char kPauseBadJSON[] = "body must be {\"minutes\": 15} or {\"minutes\": 60}";
constexpr char kTryAgain[] = "Something went wrong — try again in a minute.";
constexpr char kNotPaired[] = "Pair with your phone or tablet first.";

// A refusal of an action, picked by the identity of the error; the first matching row wins.
struct Refusal {
  const Error& (*error)();
  unsigned status;
  const char* reason;
  const char* message;
  bool logged = false;  // a failure on this computer, worth a line in the log
};

// After a RedeemError (matched by type, before these) and before "anything else".
constexpr Refusal kPairRefusals[] = {
    {alreadyPairedError, 409, "already_paired", "This computer is already paired."},
    {pairInProgressError, 409, "pair_in_progress", "Still pairing — give it a moment."},
    {foreignServerError, 403, "foreign_server",
     "This computer pairs with Vorel's own service here. An administrator can pair it with another service from "
     "the command line: voreld pair -code XXXX-XXXX -server <host>."},
    {pairSaveFailedError, 500, "save_failed", kTryAgain, true},
    {listenerFailedError, 500, "listener_failed", kTryAgain, true},
    // Sent although the computer is paired: the page tells whether the listener came up after all.
    {listenerSlowError, 503, "listener_slow", "Check http://127.0.0.1:8453 — it should say Protected.", true},
};

constexpr Refusal kPauseRefusals[] = {
    {notPairedError, 409, "not_paired", kNotPaired},
    {timedPauseUnavailableError, 409, "timed_pause_unavailable",
     "Pausing for a set time isn't available on this computer yet. Try again in a minute."},
    {noConnectionError, 503, "no_connection", "Can't reach Vorel right now. Pausing needs a connection."},
    {resumeFailedError, 502, "resume_failed",
     "Couldn't reach Vorel to turn it back on. It turns back on by itself at the time shown. Try again in a minute."},
    {pauseRefusedError, 502, "pause_failed", "Couldn't pause right now. Try again in a minute."},
};

LocalAnswer pairRefusal(const Error& err) {
  if (const RedeemError* refused = err.as<RedeemError>()) {
    logf("[agent] pair refused: {}", refused->Reason);
    return localErrorAnswer(502, refused->Reason, refused->text());
  }
  for (const Refusal& row : kPairRefusals) {
    if (!err.is(row.error())) continue;
    if (row.logged) logf("[status] pair: {}", err);
    return localErrorAnswer(row.status, row.reason, row.message);
  }
  logf("[status] pair: {}", err);
  return localErrorAnswer(502, "pair_failed", "Couldn't reach Vorel — check your connection and try again.");
}

LocalAnswer answerPause(const PauseOutcome& outcome) {
  if (!outcome.error) {
    PauseResponse response{.Paused = outcome.paused, .Reported = outcome.reported, .Until = outcome.until};
    return jsonAnswer(200, toJSON(response));
  }
  for (const Refusal& row : kPauseRefusals) {
    if (outcome.error.is(row.error())) return localErrorAnswer(row.status, row.reason, row.message);
  }
  return localErrorAnswer(500, "internal", outcome.error.text());
}

LocalAnswer handleJSON(LocalAgent& agent) {
  LocalAnswer a = jsonAnswer(200, toJSON(agent.status()));
  a.headers.emplace_back("Cache-Control", "no-store");
  return a;
}

LocalAnswer handleHTML(LocalAgent& agent) {
  LocalAnswer a{200, {{"Content-Type", "text/html; charset=utf-8"}, {"Cache-Control", "no-store"}}, {}};
  // What was rendered before a failure is sent as it is: the page's head and whatever followed.
  if (Error err = renderPage(a.body, agent.status())) logf("[status] render page: {}", err);
  return a;
}

LocalAnswer handleAsset(std::string_view name) {
  std::optional<std::string_view> font = pageAsset(name);
  if (!font) return notFoundAnswer();
  return LocalAnswer{200,
                     {{"Content-Type", "font/woff2"}, {"Cache-Control", "public, max-age=604800, immutable"}},
                     std::string(*font)};
}

asio::awaitable<LocalAnswer> handlePair(LocalAgent& agent, const LocalBody& body, std::string adminToken) {
  std::optional<PairRequest> request = decodePairBody(body);
  if (!request) co_return localErrorAnswer(400, "bad_json", kPairBadJSON);
  std::string code(trimSpace(request->code));
  if (code.empty()) co_return localErrorAnswer(400, "no_code", "Enter the code from your phone or tablet.");
  std::string server(trimSpace(request->server));
  Result<PairResult> paired = co_await agent.Pair(std::move(code), std::move(server), std::move(adminToken));
  if (!paired) co_return pairRefusal(paired.error());
  PairResponse response{.Categories = paired->Categories, .Warning = paired->Warning};
  co_return jsonAnswer(200, toJSON(response));
}

asio::awaitable<LocalAnswer> handlePause(LocalAgent& agent, const LocalBody& body) {
  std::optional<int> minutes = decodePauseBody(body);
  if (!minutes) co_return localErrorAnswer(400, "bad_json", kPauseBadJSON);
  PauseOutcome outcome = co_await agent.Pause(*minutes);
  co_return answerPause(outcome);
}

asio::awaitable<LocalAnswer> handleRepair(LocalAgent& agent) {
  Error err = co_await agent.Repair(nullptr);
  if (!err) co_return handleJSON(agent);  // the verdict as it stands after the repair
  if (err.is(notPairedError())) co_return localErrorAnswer(409, "not_paired", kNotPaired);
  if (err.is(listenerNotUpError())) {
    co_return localErrorAnswer(503, "starting", "Vorel is still starting. Try again in a moment.");
  }
  co_return localErrorAnswer(
      500, "repair_failed",
      "Vorel couldn't reconnect this computer. Try again in a moment, and restart this computer if it "
      "keeps failing.");
}

}  // namespace

asio::awaitable<LocalAnswer> respond(LocalAgent& agent, const Admission& admitted, const LocalBody& body) {
  switch (admitted.action) {
    case LocalAction::kStatus:
      co_return handleJSON(agent);
    case LocalAction::kAsset:
      co_return handleAsset(admitted.asset);
    case LocalAction::kPage:
      co_return handleHTML(agent);
    case LocalAction::kPair:
      co_return co_await handlePair(agent, body, admitted.admin);
    case LocalAction::kPause:
      co_return co_await handlePause(agent, body);
    case LocalAction::kResume:
      co_return answerPause(co_await agent.Resume());
    case LocalAction::kRepair:
      co_return co_await handleRepair(agent);
  }
  co_return localErrorAnswer(500, "internal", "no handler");
}

}  // namespace vorel
