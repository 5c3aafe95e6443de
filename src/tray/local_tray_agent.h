// The agent as the tray reaches it in the program: through the local API's client.
#pragma once

#include "local/local_client.h"
#include "tray/pair_submit.h"
#include "tray/tray.h"

namespace vorel {

class LocalTrayAgent : public TrayAgent, public Pairer {
 public:
  LocalTrayAgent() = default;
  explicit LocalTrayAgent(LocalClient client) : client_(std::move(client)) {}

  asio::awaitable<Result<Status>> status() override { return client_.Status(); }
  asio::awaitable<Result<PauseResponse>> setPaused(bool paused) override { return client_.SetPaused(paused); }
  asio::awaitable<Result<PauseResponse>> pauseFor(int minutes) override { return client_.PauseFor(minutes); }
  asio::awaitable<Result<PairResponse>> Pair(std::string code, std::string server) override {
    return client_.Pair(std::move(code), std::move(server));
  }

 private:
  LocalClient client_;
};

}  // namespace vorel
