// The service port's front door: one function from a request to an outcome, for every path the
// real filtering service answers under "/v1/" — DoH ("/v1/<uuid>") and the JSON API
// ("/v1/devices/redeem", "/v1/users/<uuid>/…"). It checks the request against what the agent must
// send (recording breaches, never refusing), counts it, applies the injected status faults and
// routes. Stalls, dropped connections and cut answers need the socket, so server.cc applies those.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "devservice/http.h"
#include "devservice/outbox.h"
#include "devservice/store.h"
#include "devservice/zone.h"
#include "dns/build.h"

namespace vorel::devservice {

// The fixed inputs of the service: its own name, its files, whether a resolver was given.
// Built once at start; read-only afterwards.
struct Catalog {
  std::string host = "dns.vorel.example";
  std::string packageHost = "downloads.vorel.example";  // where "/latest.json" is answered (packages.h)
  Blocklist blocklist;
  Zone zone;
  bool forwarding = false;

  // The host, lower case, with its trailing dot: "dns.vorel.example.".
  std::string hostName() const;
  // "is-vorel." + host + ".", lower case: the name the agent's health check asks for.
  std::string sentinelName() const;
};

// What a handler works with. The references outlive every request (main and the tests own them).
struct Service {
  Store& store;
  Outbox& outbox;
  const Catalog& catalog;
};

struct ServiceOutcome {
  HttpResponse response;
  // Set when the answer must come from the upstream resolver: the caller relays this query and
  // answers 200 with what comes back (response is then unused).
  std::optional<dns::Bytes> forward;
  // A few words on what was decided, for the request's log line.
  std::string note;
};

// True for the paths the faults apply to: everything under "/v1/".
bool isServicePath(std::string_view path);
// "/v1/<uuid>": a DoH request (every longer path under /v1/ is the JSON API).
bool isDoHPath(std::string_view path);

// Records the request's contract breaches (contract.h) in the store and logs each.
void checkContract(const HttpRequest& request, Store& store);

// Checks, counts and answers one request on the service port.
ServiceOutcome handleService(const HttpRequest& request, Service& service);

}  // namespace vorel::devservice
