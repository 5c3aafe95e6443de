// One pairing attempt from the tray's pairing window: the code as typed is cleaned up, handed to
// the agent, and the answer becomes a sentence for the user and what the window does next (close,
// or let the user try again with the code kept or cleared).
#pragma once

#include <string>
#include <string_view>

#include "base/asio.h"
#include "base/result.h"
#include "local/records.h"

namespace vorel {

enum class PairNext { kClose = 0, kAgainEmpty = 1, kAgainKept = 2 };
// "close", "again with an empty field", "again with the code kept"; "unknown" for anything else.
std::string_view pairNextText(PairNext next);

// The outcome of one attempt; after a success `Next` is always kClose.
struct PairAttempt {
  std::string Message;
  bool OK = false;
  PairNext Next = PairNext::kClose;
  bool operator==(const PairAttempt&) const = default;
};

// What an attempt needs of the agent: LocalClient's Pair.
class Pairer {
 public:
  virtual ~Pairer() = default;
  virtual asio::awaitable<Result<PairResponse>> Pair(std::string code, std::string server) = 0;
};

// Letters a-z in upper case, A-Z and 0-9 kept, everything else (spaces, hyphens, other letters,
// bytes that are not UTF-8) dropped: "ab12-cd34 " → "AB12CD34".
std::string normalizePairInput(std::string_view typed);
// The sentence for a failed attempt.
std::string pairErrorText(const Error& err);
// Whether the window stays open after a failed attempt, and with what in the field.
PairNext nextAfter(const Error& err);

asio::awaitable<PairAttempt> submitPairCode(Pairer& pairer, std::string typed);

}  // namespace vorel
