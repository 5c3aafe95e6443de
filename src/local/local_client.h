// The client of the agent's local API, used by the command line and the tray: each call is one
// request to the agent on this computer. Nothing listening on the port is the "agent isn't running"
// error; a connection taken and then left without an answer within the time limit is the "agent
// is busy" error, since the agent may have acted on the request (a pairing may still be under way),
// so callers never treat it as an agent that isn't there. A refusal that the agent explains comes
// back as the LocalError itself: its text is the sentence for the user and its Reason stays
// readable.
//
// Safe to use from several coroutines at once: the fields are set before use and each request has
// a connection of its own. Each call runs on the caller's executor, which must be turning.
#pragma once

#include <memory>
#include <string>

#include "base/asio.h"
#include "base/result.h"
#include "local/local_http.h"
#include "local/records.h"

namespace vorel {

// Where every caller finds the agent.
inline constexpr char kLocalBase[] = "http://127.0.0.1:8453";

// "the Vorel agent isn't running": recognise it with Error::is().
const Error& agentNotRunningError();
// "The Vorel agent is busy and didn't answer in time — try again in a minute.": the same.
const Error& agentBusyError();

// An HTTP client for the local API: 30 s (or `limit`) for each whole request. Before anything is
// sent it checks that the program listening on the port is the agent (checkAgentListener): any
// local user could have bound the port while the agent was away, and would be handed pairing codes.
// The refusal is a ListenerRefusedError naming that program.
std::shared_ptr<LocalHttpClient> newLocalHttpClient(std::chrono::milliseconds limit = std::chrono::seconds(30));

class LocalClient {
 public:
  // The agent on this computer, through a client of its own.
  LocalClient();
  LocalClient(std::string baseURL, std::shared_ptr<LocalHttpClient> client);

  std::string base;
  std::shared_ptr<LocalHttpClient> http;

  asio::awaitable<Result<vorel::Status>> Status();
  // The code is sent without the white space around it; `server` may be empty. `adminToken`, the
  // agent's administrator token read from its data folder, goes along when not empty: only with it
  // may `server` name another service than the default.
  asio::awaitable<Result<PairResponse>> Pair(std::string code, std::string server, std::string adminToken = "");
  // Pauses (untimed, or the preferred length where timed pauses exist) or resumes.
  asio::awaitable<Result<PauseResponse>> SetPaused(bool paused);
  asio::awaitable<Result<PauseResponse>> PauseFor(int minutes);

 private:
  // The common path of the actions: POST base + path with the guard header.
  asio::awaitable<Result<LocalHttpAnswer>> post(std::string path, std::string body, std::string adminToken = "");
};

}  // namespace vorel
