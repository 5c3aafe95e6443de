#include "local/local_client.h"

#include <chrono>

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "platform/listener_owner.h"

namespace vorel {
namespace {

using Json = nlohmann::ordered_json;

// Every answer of the agent is far smaller; a larger one is cut here rather than held in memory.
constexpr size_t kAnswerLimit = 65536;

std::string jsonBody(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

// A failed exchange as its callers word it. A refused connection proves the request went nowhere;
// one taken and left unanswered may have reached the agent (a pairing that takes longer than the
// limit), so it is never mistaken for an agent that isn't there. Anything else (a refused
// listener, an answer that is not HTTP) keeps its own text.
Error transportError(const Error& err) {
  if (err.is(localNobodyListeningError())) return agentNotRunningError();
  if (err.is(localNoAnswerError())) return agentBusyError();
  return err;
}

}  // namespace

const Error& agentNotRunningError() {
  static const Error err = fixedError("the Vorel agent isn't running");
  return err;
}

const Error& agentBusyError() {
  static const Error err = fixedError("The Vorel agent is busy and didn't answer in time — try again in a minute.");
  return err;
}

std::shared_ptr<LocalHttpClient> newLocalHttpClient(std::chrono::milliseconds limit) {
  auto client = std::make_shared<LocalHttpClient>(limit);
  client->vouch = checkAgentListener;
  return client;
}

LocalClient::LocalClient() : LocalClient(kLocalBase, newLocalHttpClient()) {}

LocalClient::LocalClient(std::string baseURL, std::shared_ptr<LocalHttpClient> client)
    : base(std::move(baseURL)), http(std::move(client)) {}

asio::awaitable<Result<vorel::Status>> LocalClient::Status() {
  LocalRequest request;
  request.url = base + "/status.json";
  request.maxBody = kAnswerLimit;
  Result<LocalHttpAnswer> answer = co_await http->send(std::move(request));
  if (!answer) co_return transportError(answer.error());
  if (answer->status != 200) co_return errorf("status: HTTP {}", answer->status);
  co_return decodeStatus(answer->body);
}

asio::awaitable<Result<LocalHttpAnswer>> LocalClient::post(std::string path, std::string body,
                                                          std::string adminToken) {
  LocalRequest request;
  request.method = "POST";
  request.url = base + path;
  request.headers.emplace_back("X-Vorel-Local", "1");
  if (!adminToken.empty()) request.headers.emplace_back("X-Vorel-Admin", std::move(adminToken));
  if (!body.empty()) request.headers.emplace_back("Content-Type", "application/json");
  request.body = std::move(body);
  request.maxBody = kAnswerLimit;
  Result<LocalHttpAnswer> answer = co_await http->send(std::move(request));
  if (!answer) co_return transportError(answer.error());
  if (answer->status == 200) co_return std::move(answer);
  // The agent's refusals explain themselves; anything else (a plain "forbidden", another program
  // on the port) is named by the path and status.
  if (auto refusal = decodeLocalError(answer->body); refusal && !(*refusal)->Message.empty()) {
    co_return Error(*refusal);
  }
  co_return errorf("{}: HTTP {}", path, answer->status);
}

asio::awaitable<Result<PairResponse>> LocalClient::Pair(std::string code, std::string server, std::string adminToken) {
  Json body;
  body["code"] = std::string(trimSpace(code));
  body["server"] = server;
  // Named first: GCC 12 mishandles some temporaries built inside a co_await expression.
  std::string path = "/pair", text = jsonBody(body);
  Result<LocalHttpAnswer> answer = co_await post(std::move(path), std::move(text), std::move(adminToken));
  if (!answer) co_return answer.error();
  co_return decodePairResponse(answer->body);
}

asio::awaitable<Result<PauseResponse>> LocalClient::SetPaused(bool paused) {
  std::string path = paused ? "/pause" : "/resume";
  Result<LocalHttpAnswer> answer = co_await post(std::move(path), std::string());
  if (!answer) co_return answer.error();
  co_return decodePauseResponse(answer->body);
}

asio::awaitable<Result<PauseResponse>> LocalClient::PauseFor(int minutes) {
  Json body;
  body["minutes"] = minutes;
  std::string path = "/pause", text = jsonBody(body);
  Result<LocalHttpAnswer> answer = co_await post(std::move(path), std::move(text));
  if (!answer) co_return answer.error();
  co_return decodePauseResponse(answer->body);
}

}  // namespace vorel
