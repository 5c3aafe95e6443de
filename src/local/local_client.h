// The client of the agent's local API, used by the command line and the tray: each call is one
// request to the agent on this computer. Whatever keeps an answer from arriving (nothing
// listening, the agent stuck past the time limit) is the one "agent isn't running" error, so that
// callers have a single case to word for the user. A refusal that the agent explains comes back as
// the LocalError itself: its text is the sentence for the user and its Reason stays readable.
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

// An HTTP client for the local API: 30 s for each whole request.
std::shared_ptr<LocalHttpClient> newLocalHttpClient();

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
