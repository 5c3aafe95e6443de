// What the local status service needs of the agent: a status record built without waiting, and
// the three actions. The Daemon implements it; the status service's tests use a fake.
#pragma once

#include <cstdint>
#include <string>

#include "base/asio.h"
#include "base/oneshot.h"
#include "base/result.h"
#include "local/records.h"

namespace vorel {

// A successful pairing: the account's category mask, and a sentence for the user when system DNS
// could not be pointed at the agent.
struct PairResult {
  uint16_t Categories = 0;
  std::string Warning;
};

// The outcome of a pause or resume: the first three values make the PauseResponse.
struct PauseOutcome {
  bool paused = false;
  bool reported = false;
  int64_t until = 0;
  Error error;
};

class LocalAgent {
 public:
  virtual ~LocalAgent() = default;
  // Cheap: no disk, no network, only short locks.
  virtual Status status() = 0;
  // `code` is trimmed and not empty; `server` is trimmed and may be empty. `adminToken` is what the
  // request carried as proof that an administrator sent it ("" for none): only then may `server`
  // name a service other than the default (or, re-pairing, the one this computer was paired with).
  virtual asio::awaitable<Result<PairResult>> Pair(std::string code, std::string server, std::string adminToken) = 0;
  // 0, 15 or 60; 0 asks for an untimed pause, or the preferred length where timed pauses exist.
  virtual asio::awaitable<PauseOutcome> Pause(int minutes) = 0;
  virtual asio::awaitable<PauseOutcome> Resume() = 0;
  // Points system DNS at the agent again; a wait for a fresh verdict ends early when `cancelled`
  // (may be null) is released.
  virtual asio::awaitable<Error> Repair(std::shared_ptr<OneShot> cancelled) = 0;
};

}  // namespace vorel
