#include "proxy/proxy.h"

#include <algorithm>
#include <array>
#include <exception>

#include "base/log.h"
#include "base/os.h"
#include "base/text.h"
#include "dns/build.h"
#include "net/address.h"
#include "net/bootstrap.h"
#include "net/dns_client.h"

namespace vorel {
namespace {

using namespace asio::experimental::awaitable_operators;

constexpr std::array<const char*, 9> kBuiltinBypass = {
    "local.", "localdomain.", "internal.", "intranet.", "lan.", "home.", "home.arpa.", "in-addr.arpa.", "ip6.arpa.",
};

// Search domains that would unfilter a whole top-level domain if bypassed.
constexpr std::array<const char*, 44> kTooBroad = {
    "com", "net", "org", "edu", "gov", "mil", "int", "io", "co", "dev", "app", "me", "tv", "info", "biz",
    "xyz", "online", "site", "shop", "cloud", "uk", "de", "fr", "nl", "es", "it", "se", "no", "ch", "ru",
    "cn", "jp", "kr", "in", "br", "au", "ca", "mx", "pl", "tr", "za", "eu", "us", "ai",
};
constexpr int kMaxSearchDomains = 8;

constexpr int64_t kRecentFailureSeconds = 60;

// Firefox asks for this name before it turns its own DNS-over-HTTPS on by default, and leaves it
// off when the name does not exist. Answered here in every state: forwarded while failed open or
// paused, the network's resolver would say it exists (or the service would answer it), and
// Firefox would then send its lookups past the agent for the rest of its session.
constexpr std::string_view kFirefoxCanary = "use-application-dns.net.";

bool isFirefoxCanary(std::string_view name) {
  if (name == kFirefoxCanary) return true;
  return name.size() > kFirefoxCanary.size() && name.ends_with(kFirefoxCanary) &&
         name[name.size() - kFirefoxCanary.size() - 1] == '.';
}

std::vector<uint8_t> canaryReply(const dns::Message& query) {
  dns::ReplyBuilder reply(query);
  reply.setFlag(dns::flag::kAA, true);
  reply.setRcode(dns::rcode::kNxDomain);
  return std::move(reply).finish();
}

asio::awaitable<void> steadyWait(asio::any_io_executor executor, std::chrono::steady_clock::time_point at) {
  asio::steady_timer timer(executor, at);
  co_await timer.async_wait(asio::use_awaitable);
}

constexpr size_t kMaxDoHBody = 65536;

}  // namespace

std::vector<std::string> bypassSuffixesFrom(const std::optional<std::vector<std::string>>& searchDomains) {
  std::vector<std::string> out(kBuiltinBypass.begin(), kBuiltinBypass.end());
  if (!searchDomains) return out;
  int accepted = 0;
  for (const std::string& raw : *searchDomains) {
    std::string domain = toLower(trimSpace(raw));
    if (!domain.empty() && domain.back() == '.') domain.pop_back();
    if (domain.empty()) continue;
    if (std::find(kTooBroad.begin(), kTooBroad.end(), domain) != kTooBroad.end()) {
      logf("[proxy] ignoring search domain {} from the network: bypassing it would unfilter every name under .{}",
           quote(domain), domain);
      continue;
    }
    if (accepted < kMaxSearchDomains) {
      out.push_back(domain + ".");
      ++accepted;
      continue;
    }
    logf("[proxy] ignoring search domain {}: more than {} supplied", quote(domain), kMaxSearchDomains);
  }
  return out;
}

Proxy::Proxy(const Config& cfg, asio::any_io_executor executor, std::shared_ptr<net::HttpClient> http)
    : dohURL(cfg.DoHURL()),
      client(http ? std::move(http)
                  : net::bootstrapTransport(cfg.BootstrapResolvers.value_or(std::vector<std::string>{}))),
      cfg_(cfg),
      executor_(std::move(executor)),
      stallTimer_(executor_),
      bypass_(bypassSuffixesFrom(cfg.SearchDomains)),
      probeNow_(executor_, 1) {
  waitUntil = [ex = executor_](std::chrono::steady_clock::time_point at) { return steadyWait(ex, at); };
  initResolverProbe();
}

std::shared_ptr<Proxy> Proxy::NewProxy(const Config& cfg, asio::any_io_executor executor,
                                       std::shared_ptr<net::HttpClient> client) {
  return std::shared_ptr<Proxy>(new Proxy(cfg, std::move(executor), std::move(client)));
}

bool Proxy::RecentDoHFailure() const {
  return clock->unixSeconds() - lastDoHFailUnix_.load() < kRecentFailureSeconds;
}

bool Proxy::isBypassed(std::string_view name) const {
  for (const std::string& suffix : bypass_) {
    if (name == suffix) return true;
    if (name.size() > suffix.size() && name.ends_with(suffix) && name[name.size() - suffix.size() - 1] == '.') {
      return true;
    }
  }
  return false;
}

bool Proxy::answerNow(const dns::Message& query, std::vector<uint8_t>& out) {
  // The same decisions as handle(), in the same order, up to the cache: only a hit is answered
  // here; everything else (and anything unexpected) goes the full way, where it is counted.
  const size_t had = out.size();
  try {
    // One buffer per thread, and the answer written straight into the listener's: a hit allocates
    // nothing.
    thread_local std::string name;
    query.questionNameInto(name);
    if (isProbeName(name) || isBypassed(name) || paused_.load() || failOpen_.load()) return false;
    if (!cache_.appendTo(query, name, clock->steady(), out)) return false;
    ++qTotal_;
    ++qCacheHits_;
    return true;
  } catch (...) {
    out.resize(had);
    return false;
  }
}

asio::awaitable<std::vector<uint8_t>> Proxy::handleWeakly(std::weak_ptr<Proxy> weak, const dns::Message& query) {
  std::shared_ptr<Proxy> self = weak.lock();
  if (!self) co_return std::vector<uint8_t>{};
  co_return co_await self->handle(query);
}

asio::awaitable<std::vector<uint8_t>> Proxy::handle(const dns::Message& query) {
  // Whatever goes wrong inside, the asker gets an answer and the listener goes on.
  std::string failure;
  try {
    co_return co_await handleUnguarded(query);
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown exception";
  }
  logf("[proxy] panic recovered: {}", failure);
  co_return dns::failureReply(query);
}

asio::awaitable<std::vector<uint8_t>> Proxy::handleUnguarded(const dns::Message& query) {
  const std::string name = query.questionName();
  if (auto probe = answerProbe(query, name)) co_return std::move(*probe);
  ++qTotal_;
  if (isFirefoxCanary(name)) co_return canaryReply(query);
  if (isBypassed(name)) {
    ++qBypassed_;
    co_return co_await forwardBootstrap(query);
  }
  if (paused_.load()) co_return co_await forwardBootstrap(query);
  if (failOpen_.load()) {
    ++qFailedOpen_;
    co_return co_await forwardBootstrap(query);
  }
  if (auto cached = cache_.get(query, clock->steady())) {
    ++qCacheHits_;
    co_return std::move(*cached);
  }
  Result<std::vector<uint8_t>> answer = co_await forwardWatched(query);
  if (!answer) {
    // Name the underlying failure, not the request around it.
    Error shown = answer.error();
    if (const auto* http = shown.as<net::HttpError>()) shown = http->cause();
    logf("[proxy] DoH forward failed ({}) — answering via bootstrap", shown);
    lastDoHFailUnix_.store(clock->unixSeconds());
    ++qFailedOpen_;
    co_return co_await forwardBootstrap(query);
  }
  cache_.put(query, *answer, clock->steady());
  co_return std::move(answer).value();
}

asio::awaitable<Result<std::vector<uint8_t>>> Proxy::forwardDoH(const dns::Message& query) {
  // The query travels as received: the service sees the asker's own question, flags and ID.
  co_return co_await exchangeDoH(std::string(query.wire().begin(), query.wire().end()), query.id(), nullptr);
}

asio::awaitable<Result<std::vector<uint8_t>>> Proxy::exchangeDoH(std::string body, uint16_t id,
                                                                 const PathTimes::CheckLimits* check) {
  net::HttpRequest request{
      .method = "POST",
      .url = dohURL,
      .headers = {{"Content-Type", "application/dns-message"}, {"Accept", "application/dns-message"}},
      .body = std::move(body),
      .maxBody = kMaxDoHBody,
      .retryable = true,  // a DNS query is safe to ask twice
      .keepHeaders = false,
  };
  if (check) {
    request.connectLimit = check->connect;
    request.tlsLimit = check->tls;
    request.answerLimit = check->answer;
    request.totalLimit = check->connect + check->tls + check->answer;
    request.freshConnection = true;
  }
  Result<net::HttpResponse> response = co_await client->send(std::move(request));
  if (!response) co_return response.error();
  if (response->status != 200) co_return errorf("DoH: HTTP {}", response->status);
  std::vector<uint8_t> answer(response->body.begin(), response->body.end());
  auto parsed = dns::Message::parse(answer);
  if (!parsed) co_return parsed.error();
  dns::setMessageId(answer, id);
  co_return answer;
}

asio::awaitable<std::vector<uint8_t>> Proxy::forwardBootstrap(const dns::Message& query) {
  const std::vector<uint8_t> bytes(query.wire().begin(), query.wire().end());
  for (const std::string& resolver : cfg_.BootstrapResolvers.value_or(std::vector<std::string>{})) {
    auto udp = net::parseUdpEndpoint(net::resolverAddress(resolver, bootstrapPort));
    if (!udp) continue;
    std::vector<uint8_t> q = bytes;
    Result<std::vector<uint8_t>> answer = co_await net::udpExchange(*udp, std::move(q), bootstrapUdpLimit);
    if (!answer) continue;
    auto m = dns::Message::parse(*answer);
    if (m && m->tc()) {
      std::vector<uint8_t> again = bytes;
      asio::ip::tcp::endpoint tcp(udp->address(), udp->port());
      Result<std::vector<uint8_t>> full = co_await net::tcpExchange(tcp, std::move(again), bootstrapTcpLimit);
      if (full) co_return std::move(full).value();
    }
    co_return std::move(answer).value();
  }
  co_return dns::failureReply(query);
}

void Proxy::KickProbe() {
  kickPending_.store(true);
  probeNow_.try_send(boost::system::error_code());
}

std::shared_ptr<OneShot> Proxy::KickProbeDone() {
  auto done = std::make_shared<OneShot>();
  {
    std::lock_guard lock(kickMu_);
    if (healthEnded_) {
      done->release();
      return done;
    }
    kickWaiters_.push_back(done);
  }
  KickProbe();
  return done;
}

std::vector<std::shared_ptr<OneShot>> Proxy::takeKickWaiters() {
  std::lock_guard lock(kickMu_);
  return std::exchange(kickWaiters_, {});
}

void Proxy::endKickWaiters() {
  std::vector<std::shared_ptr<OneShot>> waiters;
  {
    std::lock_guard lock(kickMu_);
    healthEnded_ = true;
    waiters = std::exchange(kickWaiters_, {});
  }
  for (auto& w : waiters) w->release();
}

asio::awaitable<bool> Proxy::probeSentinel() {
  Result<std::vector<uint8_t>> query = dns::buildQuery(cfg_.SentinelName(), dns::type::kA);
  if (!query) co_return false;
  auto q = dns::Message::parse(*query);
  if (!q) co_return false;
  Result<std::vector<uint8_t>> answer = co_await forwardDoH(*q);
  if (!answer) co_return false;
  auto m = dns::Message::parse(*answer);
  if (!m) co_return false;
  for (const dns::Record& r : m->answers()) {
    auto a = m->ipv4(r);
    if (a && dns::formatIpv4(*a) == "192.0.2.42") co_return true;
  }
  co_return false;
}

asio::awaitable<void> Proxy::healthLoop(std::shared_ptr<OneShot> stop) {
  constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
  auto nextTick = std::chrono::steady_clock::now() + healthEvery;
  for (;;) {
    auto tick = waitUntil(nextTick);
    auto which = co_await (std::move(tick) || probeNow_.async_receive(kTuple) || stop->wait());
    if (which.index() == 2 || stop->released()) break;
    std::vector<std::shared_ptr<OneShot>> waiters;
    const auto now = std::chrono::steady_clock::now();
    const bool kicked = kickPending_.exchange(false);
    if (!kicked && which.index() == 1) continue;  // the wake of a kick an earlier turn already served
    if (kicked) {
      // A kick: the next tick comes a full interval after it.
      nextTick = now + healthEvery;
      waiters = takeKickWaiters();
    } else {
      if (onTick) onTick();
      // Ticks missed while a turn ran long are merged into this one.
      nextTick += healthEvery;
      if (nextTick <= now) nextTick = now + healthEvery;
    }

    // While system DNS has drifted or filtering is paused, the whole turn is skipped: the device
    // falls silent at the service, and neither verdict can mean anything.
    const bool drifted = driftRef_ && driftRef_->load();
    if (drifted || paused_.load()) {
      for (auto& w : waiters) w->release();
      continue;
    }
    // While lookups bypass the agent no heartbeat is sent either, so the service sees the device go
    // quiet; the turn counts as a failed sentinel for the probe, and the fail-open counts stay.
    bool sentinelOK = false;
    if (!resolverBypassed_.load()) {
      sentinelOK = co_await probeSentinel();
      HealthVerdict::Change change;
      {
        std::lock_guard lock(pathMu_);
        change = verdict_.record(sentinelOK);
        applyChangeLocked(change);
      }
      switch (change) {
        case HealthVerdict::Change::kFailOpenOn:
          logf("[proxy] Vorel unreachable — FAIL OPEN: queries now go to {} unfiltered (captive portal or outage; "
               "retrying every {})",
               formatList(cfg_.BootstrapResolvers.value_or(std::vector<std::string>{})), formatDuration(healthEvery));
          giveUpStalled();
          startRecovery();
          break;
        case HealthVerdict::Change::kFailOpenOff:
          logLine("[proxy] Vorel reachable again — filtering RESUMED");
          break;
        case HealthVerdict::Change::kNone:
          break;
      }
    }
    co_await checkResolver(stop, sentinelOK, kicked);
    if (outageEnd_.due(lastDoHFailUnix_.load(), clock->unixSeconds(),
                       std::chrono::duration_cast<std::chrono::seconds>(healthEvery).count())) {
      releaseFreedHeap();
    }
    for (auto& w : waiters) w->release();
  }
  endKickWaiters();
}

asio::awaitable<Error> Proxy::Run(OneShot& stop) {
  auto self = shared_from_this();
  // Without the daemon's set, this proxy binds a set of its own, answers on it and closes it.
  std::shared_ptr<ListenerSet> set = listeners;
  const bool own = !set;
  if (own) {
    set = ListenerSet::make(executor_, listenAddrs);
    set->route(self);
  }
  // The health loop gets a stop signal of its own: it may outlive this call (a sentinel check in
  // flight when the stop comes), and must not wait on the caller's signal after that is gone.
  auto healthStop = std::make_shared<OneShot>();
  {
    std::lock_guard lock(pathMu_);
    healthStop_ = healthStop;
  }
  asio::co_spawn(executor_, [self, healthStop]() { return self->healthLoop(healthStop); }, asio::detached);

  // A set that cannot bind every listener fails the start, and `ready` stays unreleased.
  if (Error err = set->listen()) {
    healthStop->release();
    co_await set->close();
    co_return wrapf(err, "dns listener: {}", err);
  }
  ready_.release();

  co_await (stop.wait() || set->failed().wait());
  healthStop->release();
  const bool failed = !stop.released();
  // The listeners close with the proxy they answer for (at the agent's stop, or when a socket
  // failed); a proxy that a re-pairing replaced leaves them to its successor.
  if (own || failed || set->routedTo(self)) co_await set->close();
  if (failed) {
    Error err = set->failure();
    co_return wrapf(err, "dns listener: {}", err);
  }
  co_return Error();
}

}  // namespace vorel
