#include "tray/pair_submit.h"

#include "base/text.h"
#include "local/local_client.h"

namespace vorel {

namespace {
constexpr char kPairedNotOn[] =
    "This computer is paired, but protection isn't on yet. Right-click the Vorel icon next to the clock (behind the ^ "
    "arrow) and choose Open Vorel to finish.";

// The refusal's reason when the agent explained itself, else "".
std::string_view reasonOf(const Error& err) {
  const LocalError* refusal = err.as<LocalError>();
  return refusal ? std::string_view(refusal->Reason) : std::string_view();
}
}  // namespace

std::string_view pairNextText(PairNext next) {
  switch (next) {
    case PairNext::kClose:
      return "close";
    case PairNext::kAgainEmpty:
      return "again with an empty field";
    case PairNext::kAgainKept:
      return "again with the code kept";
  }
  return "unknown";
}

std::string normalizePairInput(std::string_view typed) {
  std::string out;
  for (size_t i = 0; i < typed.size();) {
    uint32_t cp = 0;
    const size_t n = decodeUtf8(typed, i, &cp);
    i += n == 0 ? 1 : n;
    if (n == 0) continue;
    if (cp >= 'a' && cp <= 'z') {
      out += static_cast<char>(cp - 'a' + 'A');
    } else if ((cp >= 'A' && cp <= 'Z') || (cp >= '0' && cp <= '9')) {
      out += static_cast<char>(cp);
    }
  }
  return out;
}

std::string pairErrorText(const Error& err) {
  if (err.is(agentNotRunningError())) {
    return "Couldn't reach Vorel on this computer. Try again in a minute. If this page won't open then, restart the "
           "computer.";
  }
  // The agent's own sentence already says what to do: wait, then try again.
  return err.text();
}

PairNext nextAfter(const Error& err) {
  // The agent may still be redeeming the code it was slow to answer for: trying the same code again
  // finds that pairing under way or done, and never spends a second code.
  if (err.is(agentNotRunningError()) || err.is(agentBusyError())) return PairNext::kAgainKept;
  if (!err.as<LocalError>()) return PairNext::kClose;
  const std::string_view reason = reasonOf(err);
  if (reason == "link_code_invalid" || reason == "save_failed") return PairNext::kAgainEmpty;
  for (std::string_view retry : {"pair_failed", "ip_rate_limit", "pair_in_progress", "internal"}) {
    if (reason == retry) return PairNext::kAgainKept;
  }
  if (reason.size() >= 6 && reason.starts_with("http_5")) return PairNext::kAgainKept;
  return PairNext::kClose;
}

asio::awaitable<PairAttempt> submitPairCode(Pairer& pairer, std::string typed) {
  std::string code = normalizePairInput(typed);
  if (code.empty()) co_return PairAttempt{};
  Result<PairResponse> paired = co_await pairer.Pair(std::move(code), "");
  if (!paired && reasonOf(paired.error()) == "listener_slow") {
    co_return PairAttempt{.Message = kPairedNotOn, .OK = true};
  }
  if (!paired) {
    co_return PairAttempt{.Message = pairErrorText(paired.error()), .Next = nextAfter(paired.error())};
  }
  // The warning's own text is for the page; here the window says where to finish.
  if (!paired->Warning.empty()) co_return PairAttempt{.Message = kPairedNotOn, .OK = true};
  co_return PairAttempt{.Message = "This computer is paired. Vorel is protecting it now.", .OK = true};
}

}  // namespace vorel
