// The JSON API of the filtering service, as the agent's service client uses it:
//
//   POST /v1/devices/redeem                 pairing: a one-time code for a fresh UUID and API key
//   POST /v1/users/<uuid>/state             pause, resume, stop and timed-pause reports
//   GET  /v1/users/<uuid>/status            whether timed pauses are offered, and a running one's end
//   POST /v1/users/<uuid>/uninstall         removal (refused for the account's last device)
//   GET  /v1/users/<uuid>/blocked-volume    hourly blocked counts of the last 7 days
//
// Every route under /v1/users/ needs "Authorization: Bearer <api key>". Refusals are JSON bodies
// {"reason": …}. Partner e-mails go to the outbox.
#pragma once

#include "devservice/service.h"

namespace vorel::devservice {

// Answers one API request; the caller has already counted it and applied the status fault.
HttpResponse handleApi(const HttpRequest& request, Service& service);

}  // namespace vorel::devservice
