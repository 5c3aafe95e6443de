// What the local status service answers, decided apart from any socket: the connection code in
// status_server.cc reads a request's header, asks `admit`, reads the body only when admitted, and
// writes what `respond` gives back. Keeping the decisions here lets every rule (the Host
// allow-list, the routes, the guard header, the body rules, the refusal tables) be tested as a
// table of requests and answers.
#pragma once

#include "base/asio.h"
#include "status/local_agent.h"
#include "status/local_request.h"

namespace vorel {

// Runs an admitted request against the agent. Waits only as long as the agent's action does.
asio::awaitable<LocalAnswer> respond(LocalAgent& agent, const Admission& admitted, const LocalBody& body);

}  // namespace vorel
