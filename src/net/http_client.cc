#include "net/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "base/oneshot.h"
#include "base/text.h"
#include "net/address.h"
#include "net/http_socket.h"
#include "net/spare_pool.h"

namespace vorel::net {
namespace {

void globalInitOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string methodTitle(const std::string& method) {
  // As the error texts name it: "Post", "Get".
  std::string out = toLower(method);
  if (!out.empty()) out[0] = static_cast<char>(out[0] - 'a' + 'A');
  return out;
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && toLower(a) == toLower(b);
}

}  // namespace

std::string HttpResponse::header(std::string_view name) const {
  for (const Header& h : headers) {
    if (iequals(h.first, name)) return h.second;
  }
  return "";
}

HttpError::HttpError(std::string method, std::string url, Error cause)
    : ErrorNode(methodTitle(method) + " " + quote(url) + ": " + cause.text(), {cause}) {}

const Error& connectionDroppedError() {
  static const Error dropped = fixedError("connection dropped after a network change");
  return dropped;
}

// A list for curl (headers, a host's address) shared by every exchange that sends the same one.
using SharedList = std::shared_ptr<curl_slist>;

// A host's address as curl is given it: "host:port:address" (CURLOPT_RESOLVE).
struct Pin {
  std::string key;  // host:port
  std::string ip;
  SharedList list;
};

// The engine's connections: how many were opened, and the sockets open now (strand only).
struct Connections {
  std::atomic<uint64_t> opened{0};
  std::vector<curl_socket_t> live;
};

// One exchange as the engine thread sees it. Owned by the engine from submit to completion. The
// curl handle and what it reads (`easy`, `headers`, `pin`) exist only while curl has the exchange,
// from launch to its end: a request waiting its turn is this record alone, and a stalled server
// with hundreds of queries queued for it does not hold a handle and its buffers for each.
struct Transfer {
  using Clock = std::chrono::steady_clock;
  // The completion is move-constructed, never assigned: any_completion_handler's move assignment
  // recurses without end in Boost 1.81.
  Transfer(HttpRequest r, HttpClient::Completion d)
      : request(std::move(r)), done(std::move(d)), submittedAt(Clock::now()) {}

  HttpRequest request;
  HttpResponse response;
  HttpClient::Completion done;
  CURL* easy = nullptr;
  SharedList headers;
  std::shared_ptr<const Pin> pin;  // the address to connect to, when the host is looked up here
  Clock::time_point submittedAt;
  std::string origin;         // scheme, host and port: requests to one origin share connections
  std::string host, port;     // host set when it must be looked up through the resolver
  bool tls = false;
  void* engine = nullptr;  // the engine that runs it
  char errorText[CURL_ERROR_SIZE] = {};
  // A new connection this exchange is making: when it dialled, when the TCP connect was seen done.
  bool dialling = false;
  curl_socket_t socket = CURL_SOCKET_BAD;
  Clock::time_point dialledAt{}, connectedAt{};
  // When the answer limit started counting (the connection ready), for a request that has one.
  Clock::time_point answerFrom{};

  ~Transfer() {
    if (easy) curl_easy_cleanup(easy);
  }
};

// Ends the engines that run on a loop when the loop's context shuts down. An exchange's completion
// holds its caller's coroutine, which often holds the client (the proxy's does), so a client whose
// exchanges are still out when the agent stops is never destroyed and never ends them: closed here,
// its exchanges fail (their completions find the loop gone and are kept, never run) and the engine
// lets go of curl, sockets and the rest.
class LoopEnd : public asio::execution_context::service {
 public:
  struct Member {
    virtual ~Member() = default;
    virtual void closeAtLoopEnd() = 0;
  };
  static asio::execution_context::id id;
  explicit LoopEnd(asio::execution_context& context) : service(context) {}
  void add(std::weak_ptr<Member> member) {
    std::lock_guard lock(mu_);
    std::erase_if(members_, [](const std::weak_ptr<Member>& m) { return m.expired(); });
    members_.push_back(std::move(member));
  }

 private:
  void shutdown() override {
    std::vector<std::weak_ptr<Member>> members;
    {
      std::lock_guard lock(mu_);
      members.swap(members_);
    }
    for (auto& weak : members) {
      if (auto member = weak.lock()) member->closeAtLoopEnd();
    }
  }
  std::mutex mu_;
  std::vector<std::weak_ptr<Member>> members_;
};

asio::execution_context::id LoopEnd::id;

class HttpClient::Engine : public std::enable_shared_from_this<HttpClient::Engine>, public LoopEnd::Member {
  using Clock = std::chrono::steady_clock;

 public:
  Engine(asio::any_io_executor executor, HttpSettings settings, HostResolver resolver)
      : settings_(settings), resolver_(std::move(resolver)), strand_(asio::make_strand(std::move(executor))),
        timer_(strand_) {
    globalInitOnce();
    multi_ = newMulti();
  }

  ~Engine() override { close(); }

  // The loop no longer turns (its context is shutting down): nothing else runs engine code.
  void closeAtLoopEnd() override { close(); }

  void submit(std::unique_ptr<Transfer> t) {
    {
      std::lock_guard lock(inbox_.mu);
      if (!inbox_.closed) {
        inbox_.transfers.push_back(std::move(t));
        wakeLocked();
        return;
      }
    }
    fail(std::move(t), makeError("HTTP client closed"));
  }

  void dropConnections() {
    std::lock_guard lock(inbox_.mu);
    if (inbox_.closed) return;
    inbox_.dropRequested = true;
    wakeLocked();
  }

  // The client is going: nothing more is taken, and what is left ends on the strand (or here, when
  // the loop is no longer turned and the posted close is destroyed unrun, taking the engine along).
  void shutDown() {
    {
      std::lock_guard lock(inbox_.mu);
      inbox_.closed = true;
    }
    asio::post(strand_, [self = shared_from_this()] { self->close(); });
  }

  uint64_t connectionsOpened() const { return connections_.opened.load(); }
  uint64_t lookupsStarted() const { return lookups_.load(); }
  uint64_t connectionDrops() const { return drops_.load(); }

 private:
  // What other threads hand the engine. One post of drain() to the strand serves everything handed
  // over until drain() takes the inbox, so under load most submits post nothing.
  struct Inbox {
    std::mutex mu;
    bool closed = false;
    bool dropRequested = false;
    bool drainPosted = false;
    std::deque<std::unique_ptr<Transfer>> transfers;
    std::deque<std::pair<std::string, Result<HostAddress>>> lookups;
  };
  // Requests to one origin in curl's hands, and those waiting their turn (strand only).
  struct Origin {
    long inFlight = 0;
    std::deque<std::unique_ptr<Transfer>> queue;
  };
  // A looked-up host (strand only).
  struct HostState {
    std::string ip;  // the last good address, "" before the first
    Clock::time_point freshUntil{};
    bool lookingUp = false;
    std::vector<std::unique_ptr<Transfer>> waiting;  // for the first address
  };
  // A socket curl waits on, what it waits for (CURL_POLL_IN / _OUT) and the waits under way. `id`
  // tells a wait's completion from one of an earlier socket under the same descriptor number.
  struct Watch {
    explicit Watch(const EngineStrand& strand) : socket(strand) {}
    SocketWatch socket;
    uint64_t id = 0;
    int wanted = 0;
    bool owned = false;
    bool reading = false, writing = false;
  };

  static constexpr std::chrono::seconds kMinAddressLife{30}, kMaxAddressLife{300};
  // After a failed refresh the last good address goes on being used; ask again this much later.
  static constexpr std::chrono::seconds kRefreshRetry{5};
  // How often what a socket's watch does not wait for (polledBits()) is checked while curl wants it.
  static constexpr std::chrono::milliseconds kPollEvery{10};

  void wakeLocked() {
    if (std::exchange(inbox_.drainPosted, true)) return;
    asio::post(strand_, [weak = weak_from_this()] {
      if (auto self = weak.lock()) self->drain();
    });
  }

  CURLM* newMulti() {
    CURLM* multi = curl_multi_init();
    curl_multi_setopt(multi, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
    curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, settings_.maxIdleConnections);
    curl_multi_setopt(multi, CURLMOPT_MAX_CONCURRENT_STREAMS, settings_.maxConcurrentStreams);
    // curl is told which socket is ready and when its own timer is due, and asks for nothing else:
    // no poll of every transfer's socket on each turn, and no thread waking by itself.
    curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &Engine::onSocket);
    curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &Engine::onTimerChange);
    curl_multi_setopt(multi, CURLMOPT_TIMERDATA, this);
    return multi;
  }

  // Everything handed over since the last drain, in the order the old engine thread took it: a drop
  // first (what was sent after dropConnections() must not be caught in it), then the lookups'
  // answers, then the new exchanges.
  void drain() {
    std::deque<std::unique_ptr<Transfer>> batch;
    std::deque<std::pair<std::string, Result<HostAddress>>> found;
    bool drop = false;
    {
      std::lock_guard lock(inbox_.mu);
      batch.swap(inbox_.transfers);
      found.swap(inbox_.lookups);
      inbox_.drainPosted = false;
      drop = std::exchange(inbox_.dropRequested, false);
    }
    if (closed_) {
      for (auto& t : batch) fail(std::move(t), makeError("HTTP client closed"));
      return;
    }
    if (drop) dropEverything();
    for (auto& [host, result] : found) lookedUp(host, std::move(result));
    for (auto& t : batch) start(std::move(t));
    turn(CURL_SOCKET_TIMEOUT, 0);
  }

  // One turn of curl: the socket that is ready (or the timer), what has finished, the sockets to
  // check again, and the next timer.
  void turn(curl_socket_t socket, int bits) {
    act(socket, bits);
    settle();
    schedule();
  }

  void act(curl_socket_t socket, int bits) {
    if (closed_) return;
    // curl sends each new request as a TLS record and a send() of its own as it starts it. When
    // several start in one turn, the connections hold their sends back until curl is through,
    // and the requests leave together in a few segments instead of one each.
    const bool hold = std::exchange(launched_, 0) > 1;
    if (hold) {
      for (curl_socket_t fd : connections_.live) holdSends(fd, true);
    }
    int running = 0;
    curl_multi_socket_action(multi_, socket, bits, &running);
    if (hold) {
      for (curl_socket_t fd : connections_.live) holdSends(fd, false);
    }
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
      if (msg->msg == CURLMSG_DONE) finish(msg->easy_handle, msg->data.result);
    }
  }

  // Sockets whose waits were just started may have become ready before (see SocketWatch): each is
  // checked once and acted on at once when ready. A socket that stays ready round after round is
  // left to the next turn of the loop, so that nothing else waits behind it.
  void settle() {
    for (int round = 0; !toCheck_.empty() && !closed_; ++round) {
      if (round == 8) {
        asio::post(strand_, [weak = weak_from_this()] {
          if (auto self = weak.lock()) self->turn(CURL_SOCKET_TIMEOUT, 0);
        });
        return;
      }
      std::vector<curl_socket_t> check = std::exchange(toCheck_, {});
      for (curl_socket_t fd : check) {
        Watch* w = watchOf(fd);
        if (!w || !w->wanted) continue;
        if (int ready = w->socket.readyNow(w->wanted)) act(fd, ready);
      }
    }
  }

  // The next time something is due: curl's timer, a connection's or an answer's own limit, a
  // polled socket's check. One timer for all of it, and none at all while nothing is due, so an
  // idle client never wakes.
  void schedule() {
    if (closed_) return;
    const auto now = Clock::now();
    spare_.trim(now);
    std::optional<Clock::time_point> next = watchConnections(now);
    if (curlDue_ && (!next || *curlDue_ < *next)) next = curlDue_;
    if (polling_ && (!next || now + kPollEvery < *next)) next = now + kPollEvery;
    if (!next) {
      if (timerAt_) {
        timerAt_.reset();
        timer_.cancel();
      }
      return;
    }
    if (*next <= now) {
      if (!runPosted_) {
        runPosted_ = true;
        asio::post(strand_, [weak = weak_from_this()] {
          if (auto self = weak.lock()) {
            self->runPosted_ = false;
            self->timerDue();
          }
        });
      }
      return;
    }
    // A timer already due sooner stays: when it fires, the next time is worked out again.
    if (timerAt_ && *timerAt_ <= *next) return;
    timerAt_ = *next;
    timer_.expires_at(*next);
    timer_.async_wait([weak = weak_from_this(), generation = ++timerGeneration_](boost::system::error_code ec) {
      auto self = weak.lock();
      if (!self || ec || generation != self->timerGeneration_) return;
      self->timerAt_.reset();
      self->timerDue();
    });
  }

  void timerDue() {
    if (closed_) return;
    if (polling_) {
      polling_ = false;
      for (auto& [fd, w] : watches_) {
        if (w->wanted & w->socket.polledBits()) {
          polling_ = true;
          toCheck_.push_back(fd);
        }
      }
    }
    if (curlDue_ && *curlDue_ <= Clock::now()) {
      curlDue_.reset();
      act(CURL_SOCKET_TIMEOUT, 0);
    }
    settle();
    schedule();
  }

  // curl's timer: due in `ms` (-1: none). Only noted here (curl may not be called back from inside
  // its callbacks); schedule() arms the timer after the turn.
  static int onTimerChange(CURLM*, long ms, void* user) {
    auto* e = static_cast<Engine*>(user);
    if (ms < 0) {
      e->curlDue_.reset();
    } else {
      e->curlDue_ = Clock::now() + std::chrono::milliseconds(ms);
    }
    return 0;
  }

  // What curl waits for on a socket. A socket the engine opened keeps its watch until curl closes
  // it (a pooled connection is watched again when an exchange takes it); one curl made itself is
  // let go when curl is done with it.
  static int onSocket(CURL*, curl_socket_t fd, int what, void* user, void*) {
    auto* e = static_cast<Engine*>(user);
    Watch* w = e->watchOf(fd);
    if (what == CURL_POLL_REMOVE) {
      if (w && !w->owned) e->watches_.erase(fd);
      if (w && w->owned) {
        // An idle pooled connection: nothing waits on it, so nothing of it can wake the loop.
        w->wanted = 0;
        if (w->reading || w->writing) w->socket.cancel();
      }
      return 0;
    }
    if (!w) {
      w = e->newWatch(fd, AF_INET, false);
      if (!w) return -1;
    }
    w->wanted = what & (CURL_POLL_IN | CURL_POLL_OUT);
    e->arm(fd, *w);
    return 0;
  }

  Watch* watchOf(curl_socket_t fd) {
    auto it = watches_.find(fd);
    return it == watches_.end() ? nullptr : it->second.get();
  }

  Watch* newWatch(curl_socket_t fd, int family, bool owned) {
    // A watch already under this number belongs to a socket curl closed without telling (a connect
    // attempt that failed): it lets go first, before the new socket is registered in its place.
    if (auto it = watches_.find(fd); it != watches_.end()) {
      watches_.erase(it);
      auto& live = connections_.live;
      live.erase(std::remove(live.begin(), live.end(), fd), live.end());
    }
    auto w = std::make_unique<Watch>(strand_);
    if (w->socket.watch(fd, family, owned)) return nullptr;
    w->id = ++watchIds_;
    w->owned = owned;
    Watch* out = w.get();
    watches_[fd] = std::move(w);
    return out;
  }

  // Starts the waits curl wants that are not under way, and has the socket checked once after.
  void arm(curl_socket_t fd, Watch& w) {
    if (w.wanted & w.socket.polledBits()) {
      polling_ = true;
      toCheck_.push_back(fd);
    }
    bool started = false;
    for (bool write : {false, true}) {
      bool& waiting = write ? w.writing : w.reading;
      const int bit = write ? CURL_POLL_OUT : CURL_POLL_IN;
      if (waiting || !(w.wanted & bit) || (w.socket.polledBits() & bit)) continue;
      waiting = true;
      started = true;
      w.socket.wait(write, [weak = weak_from_this(), fd, id = w.id, write](boost::system::error_code ec) {
        if (auto self = weak.lock()) self->ready(fd, id, write, ec);
      });
    }
    if (started) toCheck_.push_back(fd);
  }

  void ready(curl_socket_t fd, uint64_t id, bool write, boost::system::error_code ec) {
    Watch* w = watchOf(fd);
    if (!w || w->id != id || closed_) return;
    (write ? w->writing : w->reading) = false;
    // A wait cancelled when curl put the connection aside may be wanted again by now (an exchange
    // took the connection up before the cancelled wait came back): it is started afresh below.
    // curl may also have stopped waiting for this meanwhile; then the socket's state is its own
    // affair.
    if (ec != asio::error::operation_aborted && (w->wanted & (write ? CURL_POLL_OUT : CURL_POLL_IN))) {
      act(fd, ec ? CURL_CSELECT_ERR : write ? CURL_CSELECT_OUT : CURL_CSELECT_IN);
    }
    if (Watch* again = watchOf(fd); again && again->id == id) arm(fd, *again);
    settle();
    schedule();
  }

  // Ends every exchange and frees curl's state (on the strand, or from the destructor once nothing
  // else can run engine code).
  void close() {
    if (std::exchange(closed_, true)) return;
    std::deque<std::unique_ptr<Transfer>> batch;
    {
      std::lock_guard lock(inbox_.mu);
      inbox_.closed = true;
      batch.swap(inbox_.transfers);
    }
    for (auto& t : batch) fail(std::move(t), makeError("HTTP client closed"));
    for (auto& [easy, t] : active_) {
      curl_multi_remove_handle(multi_, easy);
      fail(std::move(t), makeError("HTTP client closed"));
    }
    active_.clear();
    for (auto& [host, h] : hosts_) {
      for (auto& t : h.waiting) fail(std::move(t), makeError("HTTP client closed"));
    }
    hosts_.clear();
    for (auto& [origin, o] : origins_) {
      for (auto& t : o.queue) fail(std::move(t), makeError("HTTP client closed"));
    }
    origins_.clear();
    spare_.clear();
    curl_multi_cleanup(multi_);  // closes the pooled connections through closeSocket
    multi_ = nullptr;
    watches_.clear();
    timer_.cancel();
  }

  // curl 7.88 has no call that closes a multi handle's pooled connections, and an exchange's
  // connection is chosen inside curl, so the engine gives up the whole handle instead: every
  // exchange is taken out of the old one (curl stops it and keeps no state of it in the handle),
  // the old handle is cleaned up, which closes each connection it holds, and the exchanges go on in
  // the new, empty one. There no connection can be reused, so restarted requests dial afresh
  // without CURLOPT_FRESH_CONNECT, which would also keep them from sharing one new HTTP/2
  // connection. Each is restarted once here; a later drop may restart it again, and its time limit
  // still counts from when it was sent, so nothing runs on for ever.
  void dropEverything() {
    CURLM* old = std::exchange(multi_, newMulti());
    curlDue_.reset();
    std::vector<std::unique_ptr<Transfer>> stopped;
    for (auto& [easy, t] : active_) {
      curl_multi_remove_handle(old, easy);
      --origins_[t->origin].inFlight;
      stopped.push_back(std::move(t));
    }
    active_.clear();
    curl_multi_cleanup(old);
    pinned_.clear();  // the addresses went with the old handle's cache
    ++drops_;
    for (auto& t : stopped) {
      recycle(*t);
      if (!t->request.retryable) {
        fail(std::move(t), connectionDroppedError());
        continue;
      }
      t->response = HttpResponse();
      t->errorText[0] = '\0';
      t->dialling = false;
      t->socket = CURL_SOCKET_BAD;
      // The address curl was given went with the old handle's cache: without it again, curl
      // would ask the system resolver, which on this computer is the agent itself.
      if (!pinAddress(t)) continue;
      Origin& o = origins_[t->origin];
      launch(o, std::move(t));
    }
    // Failed exchanges left room that queued ones may take.
    for (auto& [origin, o] : origins_) launchQueued(o);
  }

  void start(std::unique_ptr<Transfer> t) {
    if (Error err = place(*t)) {
      fail(std::move(t), err);
      return;
    }
    if (pinAddress(t)) add(std::move(t));
  }

  // Gives the transfer its host's address (IP literals need none). False when there is none yet:
  // the transfer has been taken to wait for the host's lookup, and only this host's requests wait;
  // everything else goes on meanwhile.
  bool pinAddress(std::unique_ptr<Transfer>& t) {
    if (t->host.empty()) return true;
    HostState& h = hosts_[t->host];
    if (h.ip.empty()) {
      const std::string host = t->host;
      h.waiting.push_back(std::move(t));
      lookUp(host, h);
      return false;
    }
    if (Clock::now() >= h.freshUntil) lookUp(t->host, h);
    useAddress(*t, h.ip);
    return true;
  }

  void lookUp(const std::string& host, HostState& h) {
    if (h.lookingUp) return;
    h.lookingUp = true;
    ++lookups_;
    resolver_(host, [weak = weak_from_this(), host](Result<HostAddress> found) {
      auto self = weak.lock();
      if (!self) return;
      std::lock_guard lock(self->inbox_.mu);
      if (self->inbox_.closed) return;
      self->inbox_.lookups.emplace_back(host, std::move(found));
      self->wakeLocked();
    });
  }

  void lookedUp(const std::string& host, Result<HostAddress> found) {
    HostState& h = hosts_[host];
    h.lookingUp = false;
    std::vector<std::unique_ptr<Transfer>> waiting = std::exchange(h.waiting, {});
    if (found) {
      Result<asio::ip::address> addr = parseIp(found->ip);
      if (!addr || !addr->is_v4()) found = errorf("lookup of {} gave {}, not an IPv4 address", host, found->ip);
    }
    if (!found) {
      h.freshUntil = Clock::now() + kRefreshRetry;
      for (auto& t : waiting) fail(std::move(t), found.error());
      return;
    }
    h.ip = found->ip;
    h.freshUntil = Clock::now() + std::clamp(found->ttl, std::chrono::seconds(kMinAddressLife), std::chrono::seconds(kMaxAddressLife));
    for (auto& t : waiting) {
      useAddress(*t, h.ip);
      add(std::move(t));
    }
  }

  // The host's address for curl, given to the handle at launch; only the TCP connection uses it,
  // the URL keeps the name. One list per host and port, made again only when the address changes.
  void useAddress(Transfer& t, const std::string& ip) {
    std::string key = t.host + ":" + t.port;
    std::shared_ptr<const Pin>& pin = pins_[key];
    if (!pin || pin->ip != ip) {
      SharedList list(curl_slist_append(nullptr, (key + ":" + ip).c_str()), curl_slist_free_all);
      pin = std::make_shared<const Pin>(Pin{.key = std::move(key), .ip = ip, .list = std::move(list)});
    }
    t.pin = pin;
  }

  // curl opens a new connection for every request above an HTTP/2 server's stream limit (hundreds
  // under load, each with its own TLS handshake), and its own cap on connections per host can
  // leave waiting requests stuck. So the engine keeps at most `maxStreamsPerOrigin` requests per
  // origin in curl's hands — no more than the smallest limit servers commonly set, so they all
  // fit on one connection — and queues the rest in order, up to `maxQueuedPerOrigin`: beyond that
  // the server is not keeping up (or not answering at all), and a request fails now rather than
  // waiting out its limit behind the others.
  void add(std::unique_ptr<Transfer> t) {
    Origin& o = origins_[t->origin];
    if (o.inFlight >= settings_.maxStreamsPerOrigin) {
      if (std::cmp_greater_equal(o.queue.size(), settings_.maxQueuedPerOrigin)) {
        fail(std::move(t), errorf("{} requests already waiting for a free stream", o.queue.size()));
        return;
      }
      o.queue.push_back(std::move(t));
      return;
    }
    launch(o, std::move(t));
  }

  void launch(Origin& o, std::unique_ptr<Transfer> t) {
    // The time spent queued counts against the exchange's limit.
    const auto limit = totalLimit(*t);
    auto left = limit - std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t->submittedAt);
    if (left <= std::chrono::milliseconds::zero()) {
      fail(std::move(t), errorf("timed out after {} waiting for a free stream", formatDuration(limit)));
      return;
    }
    // The handle is taken only now that curl gets the exchange.
    if (Error err = configure(*t)) {
      recycle(*t);
      fail(std::move(t), err);
      return;
    }
    curl_easy_setopt(t->easy, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
    CURL* easy = t->easy;
    if (curl_multi_add_handle(multi_, easy) != CURLM_OK) {
      recycle(*t);
      fail(std::move(t), makeError("could not start the exchange"));
      return;
    }
    if (t->pin) pinned_[t->pin->key] = t->pin->ip;
    t->answerFrom = Clock::now();
    ++launched_;
    ++o.inFlight;
    active_.emplace_back(easy, std::move(t));
  }

  // Takes a transfer out of curl's hands, and lets the next queued one of its origin in.
  std::unique_ptr<Transfer> takeActive(size_t index) {
    std::unique_ptr<Transfer> t = std::move(active_[index].second);
    active_.erase(active_.begin() + static_cast<std::ptrdiff_t>(index));
    curl_multi_remove_handle(multi_, t->easy);
    Origin& o = origins_[t->origin];
    --o.inFlight;
    launchQueued(o);
    return t;
  }

  void launchQueued(Origin& o) {
    while (o.inFlight < settings_.maxStreamsPerOrigin && !o.queue.empty()) {
      std::unique_ptr<Transfer> next = std::move(o.queue.front());
      o.queue.pop_front();
      launch(o, std::move(next));
    }
  }

  std::chrono::milliseconds totalLimit(const Transfer& t) const {
    return t.request.totalLimit.count() > 0 ? t.request.totalLimit : settings_.totalLimit;
  }
  std::chrono::milliseconds connectLimit(const Transfer& t) const {
    return t.request.connectLimit.count() > 0 ? t.request.connectLimit : settings_.connectLimit;
  }
  std::chrono::milliseconds tlsLimit(const Transfer& t) const {
    return t.request.tlsLimit.count() > 0 ? t.request.tlsLimit : settings_.tlsLimit;
  }

  // Holds new connections to their connect and TLS handshake limits (curl has one limit for the
  // two together), and exchanges that have one to their answer limit; returns when the next of
  // them runs out, if any is watched.
  std::optional<Clock::time_point> watchConnections(Clock::time_point now) {
    auto sleep = Clock::duration::max();
    for (size_t i = 0; i < active_.size();) {
      Transfer& t = *active_[i].second;
      Error late = t.dialling ? watchDial(t, now, sleep) : Error();
      if (!late && !t.dialling && t.request.answerLimit.count() > 0) {
        auto left = t.answerFrom + t.request.answerLimit - now;
        if (left <= Clock::duration::zero()) {
          late = errorf("no answer within {}", formatDuration(t.request.answerLimit));
        } else {
          sleep = std::min<Clock::duration>(sleep, left);
        }
      }
      if (!late) {
        ++i;
        continue;
      }
      fail(takeActive(i), late);
    }
    if (sleep == Clock::duration::max()) return std::nullopt;
    return now + sleep;
  }

  // One dialling exchange: an error once its connect or handshake is late, else how long it may
  // still take folded into `sleep`. Clears `dialling` (and starts the answer limit) once it is up.
  Error watchDial(Transfer& t, Clock::time_point now, Clock::duration& sleep) {
    if (t.connectedAt == Clock::time_point{}) {
      // curl reports its connect time only once TLS is up too; the socket itself knows.
      if (socketConnected(t.socket)) t.connectedAt = now;
    }
    if (t.connectedAt == Clock::time_point{}) {
      auto left = t.dialledAt + connectLimit(t) - now;
      if (left <= Clock::duration::zero()) return errorf("connect timed out after {}", formatDuration(connectLimit(t)));
      sleep = std::min<Clock::duration>(sleep, left);
      return Error();
    }
    curl_off_t handshaken = 0;
    if (t.tls) curl_easy_getinfo(t.easy, CURLINFO_APPCONNECT_TIME_T, &handshaken);
    if (!t.tls || handshaken > 0) {
      t.dialling = false;
      t.answerFrom = now;
      return Error();
    }
    auto left = t.connectedAt + tlsLimit(t) - now;
    if (left <= Clock::duration::zero()) return errorf("TLS handshake timed out after {}", formatDuration(tlsLimit(t)));
    sleep = std::min<Clock::duration>(sleep, left);
    return Error();
  }

  // What the engine needs to know of a URL; the last one is kept, since nearly every request of a
  // client goes to the same URL (the DoH endpoint).
  struct UrlParts {
    std::string url, host, port, origin;
    bool tls = false, literal = false;
  };

  Result<UrlParts> urlParts(const std::string& text) {
    if (lastUrl_ && lastUrl_->url == text) return *lastUrl_;
    CURLU* url = curl_url();
    char* host = nullptr;
    char* port = nullptr;
    char* scheme = nullptr;
    bool parsed = curl_url_set(url, CURLUPART_URL, text.c_str(), 0) == CURLUE_OK &&
                  curl_url_get(url, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
                  curl_url_get(url, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK &&
                  curl_url_get(url, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK;
    UrlParts out{.url = text, .host = host ? host : "", .port = port ? port : ""};
    out.tls = scheme && toLower(scheme) == "https";
    out.origin = toLower(scheme ? scheme : "") + "://" + toLower(out.host) + ":" + out.port;
    curl_free(host);
    curl_free(port);
    curl_free(scheme);
    curl_url_cleanup(url);
    if (!parsed) return errorf("invalid URL {}", quote(text));
    std::string bare = out.host;
    if (bare.size() > 2 && bare.front() == '[') bare = bare.substr(1, bare.size() - 2);
    out.literal = parseIp(bare).ok();
    lastUrl_ = out;
    return out;
  }

  // A handle from the spare ones, or a new one set up with the options every exchange shares.
  // Handles are reused because making and freeing one per exchange is a good part of an exchange's
  // cost, and so is setting them up again.
  CURL* takeHandle() {
    if (CURL* easy = spare_.take()) return easy;
    CURL* e = curl_easy_init();
    if (!e) return nullptr;
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_PROXY, "");  // no proxy, whatever the environment says
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_2TLS);
    curl_easy_setopt(e, CURLOPT_PIPEWAIT, 1L);  // wait to share a connection rather than open one
    // curl's own limit covers connect and handshake together; the engine holds each to its own
    // limit (watchConnections), so this is only a backstop.
    auto backstop = settings_.connectLimit + settings_.tlsLimit + std::chrono::seconds(1);
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(backstop.count()));
    curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, static_cast<long>(settings_.idleLimit.count()));
    curl_easy_setopt(e, CURLOPT_TCP_NODELAY, 1L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &Engine::openSocket);
    curl_easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, &Engine::closeSocket);
    curl_easy_setopt(e, CURLOPT_CLOSESOCKETDATA, this);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Engine::onBody);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Engine::onHeader);
    // A handle that sends a body keeps an upload buffer of 64 KiB by default, for as long as the
    // handle lives: with a hundred DoH exchanges in flight (each body a few dozen bytes) those
    // were 3 MB of the agent's heap, and the pages they touched stayed resident. 16 KiB is curl's
    // smallest. Set once: a reused handle is never reset, and setting the size frees the buffer
    // (curl_easy_reset would put the size back to 64 KiB while keeping the smaller buffer).
    curl_easy_setopt(e, CURLOPT_UPLOAD_BUFFERSIZE, 16384L);
    // Trust comes from the CA bundle alone. With a CA folder set as well (our libcurl's build-time
    // default) curl does not cache the store it builds, so every new TLS connection parsed the whole
    // bundle again (some 235,000 allocations) and kept a store of about 1 MB of its own while it
    // lived: a reset outage's reconnections stepped the agent's memory up. Bundle only, the store
    // is built once per multi handle and shared. Debian's bundle and folder hold the same roots.
    curl_easy_setopt(e, CURLOPT_CAPATH, static_cast<char*>(nullptr));
    checkServerBeforeSending(e);
    return e;
  }

  // Gives a finished exchange's handle back as it is: the next exchange sets every option that
  // differs between requests (configure), and connections live in the multi handle, not here.
  void recycle(Transfer& t) {
    if (!t.easy) return;
    spare_.give(t.easy);
    t.easy = nullptr;
  }

  // The header list for a request's headers: only those asked for, no form content type on a bare
  // POST, no "Expect: 100-continue". Nearly every request of a client sends the same headers (a
  // DoH query's), so the last list is kept and shared.
  SharedList headerList(const std::vector<Header>& headers) {
    if (lastHeaderList_ && lastHeaders_ == headers) return lastHeaderList_;
    curl_slist* list = nullptr;
    bool hasContentType = false;
    for (const Header& h : headers) {
      if (iequals(h.first, "Content-Type")) hasContentType = true;
      list = curl_slist_append(list, (h.first + ": " + h.second).c_str());
    }
    if (!hasContentType) list = curl_slist_append(list, "Content-Type:");
    list = curl_slist_append(list, "Expect:");
    lastHeaders_ = headers;
    lastHeaderList_ = SharedList(list, curl_slist_free_all);
    return lastHeaderList_;
  }

  // Where a new request goes: its origin, and the host to look up (no curl handle yet).
  Error place(Transfer& t) {
    Result<UrlParts> url = urlParts(t.request.url);
    if (!url) return url.error();
    t.tls = url->tls;
    t.origin = url->origin;
    // Its own queue, so that a check never waits for a stream behind the exchanges it checks on.
    if (t.request.freshConnection) t.origin += " (fresh)";
    if (resolver_ && !url->literal) {
      t.host = url->host;
      t.port = url->port;
    }
    t.engine = this;
    return Error();
  }

  // Takes a handle for an exchange curl is about to get, and sets what differs between requests
  // (a reused handle still holds the last exchange's).
  Error configure(Transfer& t) {
    const HttpRequest& r = t.request;
    t.easy = takeHandle();
    if (!t.easy) return makeError("could not create an HTTP exchange");
    CURL* e = t.easy;

    curl_easy_setopt(e, CURLOPT_URL, r.url.c_str());
    curl_easy_setopt(e, CURLOPT_PRIVATE, &t);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.errorText);
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, r.followRedirects ? 1L : 0L);
    curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, r.freshConnection ? 1L : 0L);
    curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, &t);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
    if (r.method == "GET") {
      curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, static_cast<char*>(nullptr));
      curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    } else {
      curl_easy_setopt(e, CURLOPT_POST, 1L);
      curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, r.method == "POST" ? nullptr : r.method.c_str());
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, r.body.data());
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body.size()));
    }
    t.headers = headerList(r.headers);
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, t.headers.get());
    // curl keeps an address it was given in the multi handle's cache for good (until the handle is
    // replaced), so a host's address is given again only when it is new to this handle.
    const bool pinned = t.pin && [&] {
      auto it = pinned_.find(t.pin->key);
      return it != pinned_.end() && it->second == t.pin->ip;
    }();
    curl_easy_setopt(e, CURLOPT_RESOLVE, t.pin && !pinned ? t.pin->list.get() : nullptr);
    return Error();
  }

  // Every new connection starts here: counted, and watched through its connect and handshake.
  static curl_socket_t openSocket(void* data, curlsocktype purpose, curl_sockaddr* address) {
    auto* t = static_cast<Transfer*>(data);
    auto* e = static_cast<Engine*>(t->engine);
    curl_socket_t fd = openTransferSocket(address->family, address->socktype, address->protocol);
    if (fd != CURL_SOCKET_BAD && purpose == CURLSOCKTYPE_IPCXN) {
      if (!e->newWatch(fd, address->family, true)) {
        closeTransferSocket(fd);
        return CURL_SOCKET_BAD;
      }
      e->connections_.opened.fetch_add(1);
      e->connections_.live.push_back(fd);
      t->dialling = true;
      t->socket = fd;
      t->dialledAt = Clock::now();
      t->connectedAt = {};
    }
    return fd;
  }

  static int closeSocket(void* data, curl_socket_t fd) {
    auto* e = static_cast<Engine*>(data);
    auto& live = e->connections_.live;
    live.erase(std::remove(live.begin(), live.end(), fd), live.end());
    auto it = e->watches_.find(fd);
    if (it != e->watches_.end() && !it->second->socket.letGo()) {
      const int closed = it->second->socket.close();
      e->watches_.erase(it);
      return closed;
    }
    if (it != e->watches_.end()) e->watches_.erase(it);
    return closeTransferSocket(fd);
  }

  static size_t onBody(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    size_t n = size * count;
    size_t limit = t->request.maxBody;
    long status = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
    if (status < 200 || status > 299) limit = std::min(limit, t->request.maxErrorBody);
    size_t room = limit - std::min(limit, t->response.body.size());
    if (n > room) {
      // Keep what fits and stop reading: the rest of an oversized body is not wanted.
      t->response.body.append(data, room);
      t->response.truncated = true;
      return CURL_WRITEFUNC_ERROR;
    }
    t->response.body.append(data, n);
    return n;
  }

  static size_t onHeader(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    if (!t->request.keepHeaders) return size * count;
    std::string_view line(data, size * count);
    if (line.rfind("HTTP/", 0) == 0) {
      t->response.headers.clear();  // a new response (after 1xx or a redirect)
    } else if (size_t colon = line.find(':'); colon != std::string_view::npos) {
      t->response.headers.emplace_back(std::string(trimSpace(line.substr(0, colon))),
                                       std::string(trimSpace(line.substr(colon + 1))));
    }
    return size * count;
  }

  void finish(CURL* easy, CURLcode code) {
    std::unique_ptr<Transfer> t;
    for (size_t i = 0; i < active_.size(); ++i) {
      if (active_[i].first == easy) {
        t = takeActive(i);
        break;
      }
    }
    if (!t) return;
    if (code == CURLE_WRITE_ERROR && t->response.truncated) code = CURLE_OK;
    long status = 0, version = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_getinfo(easy, CURLINFO_HTTP_VERSION, &version);
    if (code != CURLE_OK) {
      Error cause = t->errorText[0] ? makeError(t->errorText) : makeError(curl_easy_strerror(code));
      if (code == CURLE_ABORTED_BY_CALLBACK) {
        if (Error refused = takeServerRefusal(easy)) cause = refused;
      }
      if (code == CURLE_OPERATION_TIMEDOUT) {
        cause = errorf("timed out after {}: {}", formatDuration(totalLimit(*t)), cause);
      }
      recycle(*t);
      fail(std::move(t), cause);
      return;
    }
    recycle(*t);
    t->response.status = status;
    t->response.httpVersion = version == CURL_HTTP_VERSION_2_0 ? 2 : 1;
    Outcome out{Error(), std::move(t->response)};
    Completion done = std::move(t->done);
    t.reset();
    std::move(done)(std::move(out));
  }

  static void fail(std::unique_ptr<Transfer> t, Error cause) {
    Error err = makeTypedError<HttpError>(t->request.method, t->request.url, cause);
    Completion done = std::move(t->done);
    t.reset();
    std::move(done)(Outcome{err, {}});
  }

  HttpSettings settings_;
  HostResolver resolver_;
  CURLM* multi_ = nullptr;
  Inbox inbox_;
  EngineStrand strand_;
  asio::basic_waitable_timer<Clock, asio::wait_traits<Clock>, EngineStrand> timer_;
  std::optional<Clock::time_point> timerAt_;   // when the timer is set to fire, if it is
  uint64_t timerGeneration_ = 0;               // which setting of it a completion belongs to
  std::optional<Clock::time_point> curlDue_;   // curl's own timer
  bool runPosted_ = false;                     // a turn for a timer already due is posted
  bool polling_ = false;                       // curl wants something polled
  bool closed_ = false;
  std::map<curl_socket_t, std::unique_ptr<Watch>> watches_;
  uint64_t watchIds_ = 0;
  std::vector<curl_socket_t> toCheck_;         // sockets to check once after a wait started
  std::vector<std::pair<CURL*, std::unique_ptr<Transfer>>> active_;  // strand only
  std::map<std::string, HostState> hosts_;                            // strand only
  std::map<std::string, Origin> origins_;                             // strand only
  // A burst (an outage's backlog, hundreds of exchanges in flight) leaves a spare handle for each,
  // every one with curl's download and upload buffers (32 KiB): those that no exchange needed for a
  // whole period go, on the engine's turns, which the health checks bring every 15 s at the least.
  SparePool<CURL> spare_{{.most = 256, .keep = 8, .every = std::chrono::seconds(10)},
                         [](CURL* easy) { curl_easy_cleanup(easy); }};  // strand only
  std::optional<UrlParts> lastUrl_;                                   // strand only
  std::vector<Header> lastHeaders_;                                   // strand only
  SharedList lastHeaderList_;                                         // strand only
  std::map<std::string, std::shared_ptr<const Pin>> pins_;            // strand only
  // The addresses (by host:port) curl has been given in the current multi handle.
  std::map<std::string, std::string> pinned_;                         // strand only
  Connections connections_;
  std::atomic<uint64_t> lookups_{0}, drops_{0};
  int launched_ = 0;  // exchanges handed to curl since its last turn
};

// A client made without an executor turns its engine on a loop and thread of its own (tools,
// tests, one-off clients).
struct HttpClient::OwnLoop {
  asio::io_context io{1};
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  std::thread thread;
};

HttpClient::HttpClient(HttpSettings settings, HostResolver resolver) : own_(std::make_unique<OwnLoop>()) {
  engine_ = std::make_shared<Engine>(own_->io.get_executor(), settings, std::move(resolver));
  own_->thread = std::thread([io = &own_->io] { io->run(); });
}

HttpClient::HttpClient(asio::any_io_executor executor, HttpSettings settings, HostResolver resolver)
    : engine_(std::make_shared<Engine>(executor, settings, std::move(resolver))) {
  asio::execution_context& context = asio::query(executor, asio::execution::context);
  asio::use_service<LoopEnd>(context).add(engine_);
}

HttpClient::~HttpClient() {
  engine_->shutDown();
  engine_.reset();
  if (own_) {
    // The engine's close runs on the loop, and with the last of its waits done the loop ends.
    own_->work.reset();
    own_->thread.join();
  }
}

uint64_t HttpClient::connectionsOpened() const { return engine_->connectionsOpened(); }
uint64_t HttpClient::lookupsStarted() const { return engine_->lookupsStarted(); }
uint64_t HttpClient::connectionDrops() const { return engine_->connectionDrops(); }
void HttpClient::dropConnections() { engine_->dropConnections(); }

void HttpClient::submit(HttpRequest request, Completion done) {
  engine_->submit(std::make_unique<Transfer>(std::move(request), std::move(done)));
}

asio::awaitable<Result<HttpResponse>> HttpClient::send(HttpRequest request) {
  Outcome out = co_await asio::async_initiate<decltype(asio::use_awaitable), void(Outcome)>(
      [this, &request](auto handler) {
        // Delivered on the caller's executor, posted from the engine's strand under its context's
        // gate: a plain post and a work guard released after it could signal the scheduler of a
        // context that ran the completion and was destroyed meanwhile, and a guard left with an
        // exchange still out keeps Windows' scheduler waiting for it in its shutdown.
        submit(std::move(request), postedUnderGate<Outcome>(std::move(handler)));
      },
      asio::use_awaitable);
  if (out.error) co_return out.error;
  co_return std::move(out.response);
}

}  // namespace vorel::net
