// The control interface: what the end-to-end tests and the demo use to play the parts of the
// service that have no API — the phone app that shows pairing codes, the account settings, an
// outage — and to read what the service saw. Plain HTTP/1.1 JSON on its own loopback port:
//
//   GET  /control/health                      {"ok": true}
//   POST /control/codes                       {"account", "device_limit"?} → {"code", "expires_at"}
//   POST /control/devices/<uuid>/timed-pause  {"enabled": bool} → 204
//   POST /control/devices/<uuid>/drop         → 204
//   POST /control/faults                      the whole fault set → 204; {} clears it
//   POST /control/redeem-attempts             {"attempts": n} → 204: the redeem rate limit
//   GET  /control/counters                    what the service has seen
//   GET  /control/breaches                    {"breaches": [...]}: how the agent broke the contract
//   POST /control/breaches/clear              → 204
//   POST /control/update-manifest             what the package host's /latest.json holds → 204
#pragma once

#include <nlohmann/json_fwd.hpp>

#include "base/result.h"
#include "devservice/http.h"
#include "devservice/store.h"

namespace vorel::devservice {

HttpResponse handleControl(const HttpRequest& request, Store& store);

// {"doh_status", "api_status", "stall_seconds", "close_connections", "sentinel_address",
// "doh_answer_id", "sentinel_extra_records", "blocked_soa_ttl", "reset_mid_answer"}, every key
// optional; an error names the first bad key.
Result<Faults> parseFaults(const nlohmann::json& body);

nlohmann::json countersJson(const Counters& counters);

}  // namespace vorel::devservice
