// What a request to the local status service says, read apart from the agent and the socket: the
// admission on its header (the Host allow-list, the routes, the guard header) and the two bodies an
// action reads. The answers to refusals made here need nothing of the agent either. Kept free of
// the agent's other parts so that the fuzz target can drive it with any request.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/asio.h"

namespace vorel {

// An answer before it meets the wire. `securityHeaders` go on every answer besides these.
struct LocalAnswer {
  unsigned status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The value of a header the answer sets, or "".
  std::string_view header(std::string_view name) const;
};

const std::vector<std::pair<std::string, std::string>>& securityHeaders();

// A "text/plain; charset=utf-8" answer: the refusals that come before any handler.
LocalAnswer plainText(unsigned status, std::string body);

// The Host values served: the listener's own address with its port, and "localhost" and
// "127.0.0.1" with it. The comparison is exact.
using HostSet = std::set<std::string, std::less<>>;
HostSet allowedHosts(const asio::ip::tcp::endpoint& own);

// What a request's header says, as far as the decisions need it.
struct LocalRequestHead {
  std::string_view method;
  std::string_view target;
  std::vector<std::string_view> hosts;  // every Host header, in order
  std::string_view guard;               // the X-Vorel-Local header, "" when absent
  std::string_view admin;               // the X-Vorel-Admin header, "" when absent
};

enum class LocalAction { kStatus, kAsset, kPage, kPair, kPause, kResume, kRepair };

// The most any action reads of a body (a pair's).
inline constexpr size_t kLongestBodyLimit = 1024;

// A request that may go on: what it asks for and how much of its body is read (0: none).
struct Admission {
  LocalAction action;
  size_t bodyLimit = 0;
  std::string asset;  // kAsset: the name after "/assets/"
  std::string admin;  // kPair: the X-Vorel-Admin header, for the agent to judge
};

// The answer for a request that is refused on its header alone (wrong host, no route, no guard),
// else its admission. Nothing here reads the body, so a refused request never has it read.
std::variant<LocalAnswer, Admission> admit(const LocalRequestHead& head, const HostSet& allowed);

// The part of a body that was read, and how the body ended.
struct LocalBody {
  enum class End {
    kWhole,      // read to its announced end within the limit
    kPastLimit,  // longer than the limit: only `text` was read
    kCutOff,     // the client stopped sending before the announced end
  };
  std::string text;
  End end = End::kWhole;
};

// A pair body: the first JSON value of what was read, an object whose "code" and "server" are
// strings or absent; whatever follows that value is never looked at. A body cut off by the client
// before its announced end is refused whole, as is an object that names a key twice.
struct PairRequest {
  std::string code, server;
};
std::optional<PairRequest> decodePairBody(const LocalBody& body);

// The minutes a pause body asks for: 0 for an empty body, else the whole body must be one object
// whose "minutes" (absent means 0) is the integer 0, 15 or 60. A body not read to its end (longer
// than the limit, or cut off) is refused.
std::optional<int> decodePauseBody(const LocalBody& body);

// Answers shared by the admission and the handlers: JSON with its content type, a refusal as a
// LocalError, and the plain 404.
LocalAnswer jsonAnswer(unsigned status, std::string body);
LocalAnswer localErrorAnswer(unsigned status, std::string reason, std::string message);
LocalAnswer notFoundAnswer();

}  // namespace vorel
