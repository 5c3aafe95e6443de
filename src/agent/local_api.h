// What the local status service answers, decided apart from any socket: the connection code in
// status_server.cc reads a request's header, asks `admit`, reads the body only when admitted, and
// writes what `respond` gives back. Keeping the decisions here lets every rule (the Host
// allow-list, the routes, the guard header, the body rules, the refusal tables) be tested as a
// table of requests and answers.
#pragma once

#include <cstddef>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "agent/local_agent.h"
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
};

enum class LocalAction { kStatus, kAsset, kPage, kPair, kPause, kResume, kRepair };

// A request that may go on: what it asks for and how much of its body is read (0: none).
struct Admission {
  LocalAction action;
  size_t bodyLimit = 0;
  std::string asset;  // kAsset: the name after "/assets/"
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

// Runs an admitted request against the agent. Waits only as long as the agent's action does.
asio::awaitable<LocalAnswer> respond(LocalAgent& agent, const Admission& admitted, const LocalBody& body);

}  // namespace vorel
