// What the agent must send the service, checked request by request.
//
// The devservice answers more than the real service would: it takes a key with odd spacing, a
// content type with parameters, a query string it does not need. An agent that leans on that
// passes every end-to-end test and fails in the field. So every request under "/v1/" on the
// service port is held against the exact form the agent is meant to send, and each way it departs
// is recorded as a breach, which the tests read through the control interface. A breach never
// changes the answer: a refused DoH query would only fall back and still look right.
//
// A breach is one line, "<method> <route>: <what>", the device's UUID in the route written as
// "<uuid>" so that the same mistake reads the same for every device:
//
//   POST /v1/users/<uuid>/state: unexpected key "foo"
//   GET /v1/users/<uuid>/blocked-volume: query string "bucket=hour&window=7d", want "window=7d&bucket=hour"
//   POST /v1/<uuid>: unexpected header Authorization
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "devservice/http.h"

namespace vorel::devservice {

// Every breach of `request`, a request whose path starts with "/v1/", in a fixed order; empty when
// it is exactly what the agent should send.
std::vector<std::string> contractBreaches(const HttpRequest& request);

// The lower-case RFC 4122 version 4 form the agent generates: 8-4-4-4-12 hex digits, the version
// digit 4, the variant digit one of 8, 9, a, b.
bool isUuidV4(std::string_view s);

// The agent's API key: 32 random bytes in unpadded URL-safe Base64, 43 characters.
bool isApiKey(std::string_view s);

}  // namespace vorel::devservice
