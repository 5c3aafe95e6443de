// Pairing: joining this computer to an account with a one-time code from the phone or tablet app.
//
// The order is strict. Nothing on the computer changes until the service has accepted the code;
// the configuration is on disk before any proxy starts, so a crash right after leaves a paired
// agent that starts filtering at boot; pointing system DNS at the agent comes last, and failing to
// do so is a warning, because the agent filters whatever is sent to it and the drift monitor shows
// the rest.
#include <utility>
#include <vector>

#include "agent/daemon.h"
#include "base/blocking.h"
#include "base/crypto.h"
#include "base/files.h"
#include "base/log.h"
#include "base/text.h"
#include "platform/elevation.h"
#include "status/agent_errors.h"

namespace vorel {
namespace {

using namespace asio::experimental::awaitable_operators;

// An error whose text is `text` and that wraps both causes, so each stays recognisable.
Error wrapBoth(std::string text, const Error& first, const Error& second) {
  return Error(std::make_shared<const ErrorNode>(std::move(text), std::vector<Error>{first, second}));
}

// Runs `fn` when the scope ends, whichever way: every way out of a pairing must undo its marks.
template <typename F>
struct OnExit {
  F fn;
  ~OnExit() { fn(); }
};
template <typename F>
OnExit(F) -> OnExit<F>;

}  // namespace

void Daemon::writeAdminToken() {
  if (adminTokenPath.empty()) return;
  unsigned char bytes[32];
  if (Error err = randomBytes(bytes, sizeof bytes)) {
    logf("[agent] no administrator token ({}) — another service can be paired only with the agent stopped", err);
    return;
  }
  std::string token = sha256Hex(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
  // Readable by its owner alone, in a folder only administrators may write: reading it is the proof.
  Error err = prepareFolderOf(adminTokenPath);
  if (!err) err = writeFileAtomic(adminTokenPath, token, kFileMode);
  if (err) {
    logf("[agent] administrator token not written ({}) — another service can be paired only with the agent "
         "stopped",
         err);
    return;
  }
  adminToken_ = std::move(token);
}

bool Daemon::isAdminToken(const std::string& given) const {
  // Compared as digests, so the time the comparison takes says nothing about the token.
  return !adminToken_.empty() && !given.empty() && sha256Hex(given) == sha256Hex(adminToken_);
}

asio::awaitable<Result<PairResult>> Daemon::Pair(std::string code, std::string server, std::string adminToken) {
  {
    std::lock_guard lock(mu_);
    if (pairing_) co_return pairInProgressError();
    pairing_ = true;
  }
  OnExit clear{[this] {
    std::lock_guard lock(mu_);
    pairing_ = false;
  }};
  co_return co_await pairSteps(std::move(code), std::move(server), isAdminToken(adminToken));
}

asio::awaitable<Result<PairResult>> Daemon::pairSteps(std::string code, std::string server, bool byAdministrator) {
  std::optional<Config> old;
  std::shared_ptr<ServerClient> oldClient;
  {
    std::lock_guard lock(mu_);
    old = cfg_;
    oldClient = sc_;
  }
  // The service paired with sees and answers every lookup of every user of this computer, so only
  // an administrator picks another one than Vorel's own (or, re-pairing, the one it had).
  if (!server.empty() && server != serverName && !(old && server == old->Server) && !byAdministrator) {
    logf("[agent] pair refused: {} is not this computer's service, and the request was not an administrator's",
         quote(server));
    co_return foreignServerError();
  }
  // A paired computer pairs again only when the service has dropped its identity; any other
  // answer, a network failure included, keeps the pairing it has.
  const bool repairing = old.has_value();
  if (repairing) {
    if (!oldClient) co_return alreadyPairedError();
    Result<int64_t> known = co_await oldClient->BlockedTotal7d();
    if (known || !known.error().is(deviceGoneError())) co_return alreadyPairedError();
    logLine("[agent] re-pairing: the server no longer knows this computer's identity");
  }

  const std::string host = server.empty() ? serverName : server;
  // A fresh identity every time: the old one is never reused, also when re-pairing.
  Result<Identity> identity = GenerateIdentity();
  if (!identity) co_return identity.error();
  Config next{.Server = host, .UUID = identity->uuid, .APIKey = identity->apiKey};
  if (repairing) {
    // The system DNS may point at the agent by now: the first pairing's capture stays the truth.
    next.BootstrapResolvers = old->BootstrapResolvers;
    next.SearchDomains = old->SearchDomains;
    next.OriginalDNS = old->OriginalDNS;
  } else {
    Result<DNSConfig> system = co_await runBlocking(currentDNS);
    if (!system) co_return wrapf(system.error(), "read current DNS config: {}", system.error());
    if (system->servers.empty()) co_return noSystemDNSError();
    next.BootstrapResolvers = system->servers;
    next.SearchDomains = system->searchDomains;
    next.OriginalDNS = system->servers;
  }

  std::shared_ptr<ServerClient> client = newClient(next, newTransport(next));
  Result<uint16_t> categories = co_await client->Redeem(code, deviceName);
  if (!categories) co_return categories.error();
  client.reset();

  // From here the code is used up at the service: a failure tells the user to pair anew.
  auto saveNext = [save = save, next] { return save(next); };
  Error saved = co_await runBlocking(std::move(saveNext));
  if (saved) {
    logf("[agent] PAIRED BUT COULD NOT SAVE {}: {}", Path(), saved);
    co_return wrapBoth(fmt::format("{} ({}) — pair again with a new code", pairSaveFailedError(), saved),
                       pairSaveFailedError(), saved);
  }

  // The drift monitor of a first pairing must not judge system DNS before the pointing below.
  auto gate = std::make_shared<OneShot>();
  OnExit openGate{[gate] { gate->release(); }};
  // A stop that came while the service was asked starts nothing new: the stop may already be
  // handing system DNS back.
  if (stop_.released()) co_return agentStoppingError();
  if (repairing) {
    // The old identity's pause and probe state belong to it; the new proxy starts unpaused. The
    // old proxy's flag is cleared too, under the marker lock, so that a pause report of the old
    // identity that lands later cannot write the marker back.
    {
      std::shared_ptr<Proxy> previous = currentProxy();
      std::lock_guard lock(markerMu_);
      if (previous) previous->setPaused(false);
      clearPausedMarker(pausedPath);
      pauseUnreported_.store(false);
    }
    clearServerPause();
    if (!armedPath.empty()) removeFile(armedPath);
    co_await swapProxy(next);
  } else {
    {
      // The agent's own start may have attached a configuration since it was read above.
      std::lock_guard lock(mu_);
      if (cfg_) co_return alreadyPairedError();
    }
    attach(next, gate);
  }

  std::shared_ptr<Proxy> started = currentProxy();
  Error notUp = co_await awaitListener(std::move(started));
  if (notUp) co_return notUp;

  logf("[agent] paired with {} (filter mask {})", host, *categories);
  PairResult result{.Categories = *categories};
  Error pointed = co_await runBlocking(gatedPointDNS());
  if (pointed.is(agentStoppingError())) co_return agentStoppingError();
  if (pointed) {
    result.Warning = pointed.is(notElevatedError())
                         ? "Paired, but this agent isn't running with administrator rights, so system DNS was not "
                           "changed. Run `voreld install` from an administrator shell to finish."
                         : "Paired, but system DNS could not be changed: " + pointed.text();
    logf("[agent] paired; point DNS failed: {}", pointed);
  }
  co_return result;
}

asio::awaitable<Error> Daemon::awaitListener(std::shared_ptr<Proxy> p) {
  std::shared_ptr<ProxyResult> slot = proxyErr_;
  if (!p) co_return wrapf(listenerFailedError(), "paired, but {}", listenerFailedError());
  asio::steady_timer timer(executor_, listenerWait);
  co_await (p->Ready().wait() || slot->arrived.wait() || timer.async_wait(asio::use_awaitable));
  if (p->Ready().released()) co_return Error();
  if (slot->arrived.released()) {
    // The slot keeps its error for the run loop, which must still see it and end the agent.
    Error err;
    {
      std::lock_guard lock(slot->mu);
      if (slot->value) err = *slot->value;
    }
    if (!err) err = agentStoppingError();
    co_return wrapBoth(fmt::format("paired, but {}: {}", listenerFailedError(), err), listenerFailedError(), err);
  }
  co_return wrapf(listenerSlowError(), "paired, but {}", listenerSlowError());
}

}  // namespace vorel
