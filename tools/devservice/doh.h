// DNS over HTTPS as the filtering service answers it (RFC 8484, POST form): "/v1/<uuid>" with an
// "application/dns-message" body. The device is named only by the UUID in the path; every request
// from a known device is its heartbeat.
//
// One query is answered from the first source that applies: the sentinel (the agent's health
// check), the blocklist (skipped while the device's timed pause runs), the zone file, and the
// upstream resolver, or NXDOMAIN when none was given. Refusals carry no DNS body.
#pragma once

#include <chrono>
#include <string>

#include "base/asio.h"
#include "base/result.h"
#include "devservice/service.h"
#include "dns/build.h"

namespace vorel::devservice {

inline constexpr uint32_t kSentinelTtl = 60;

// Status checks in this order: method (405), device (401), content type (415), body (400).
ServiceOutcome handleDoH(const HttpRequest& request, const std::string& uuid, Service& service);

// With the doh_answer_id fault on, puts its ID into `answer` (a local or a relayed one); true when
// it did.
bool applyAnswerIdFault(dns::Bytes& answer, const Faults& faults);

// A 200 answer carrying a DNS message.
HttpResponse dnsResponse(const dns::Bytes& message);

struct ForwardLimits {
  std::chrono::nanoseconds udp = std::chrono::seconds(3);
  std::chrono::nanoseconds tcp = std::chrono::seconds(3);
};

struct Forwarded {
  dns::Bytes answer;  // the upstream's answer, or SERVFAIL when it gave none
  Error error;        // why there was no upstream answer (the SERVFAIL case)
};

// Relays a query (one the DoH handler accepted) to the upstream resolver over UDP, asking again over
// TCP when the answer is truncated (keeping the truncated one if TCP fails). The answer's ID is the
// query's.
asio::awaitable<Forwarded> forwardQuery(asio::ip::udp::endpoint upstream, dns::Bytes query,
                                        ForwardLimits limits = {});

}  // namespace vorel::devservice
