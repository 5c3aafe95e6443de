#include "net/dns_server.h"

#include <algorithm>
#include <cstring>
#include <list>
#include <mutex>

#include "base/log.h"
#include "dns/build.h"
#include "dns/wire.h"
#include "net/accept_backoff.h"
#include "net/address.h"
#include "net/listener.h"
#if defined(__linux__)
#include <netinet/in.h>

#include "net/udp_loop.h"
#endif

namespace vorel::net {

namespace {
using namespace asio::experimental::awaitable_operators;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
#if !defined(__linux__)
// Datagrams taken from the socket in one go before the listener yields to other work.
constexpr int kUdpBatch = 64;
#endif
}  // namespace

Screening screenQuery(std::span<const uint8_t> wire, std::vector<uint8_t>* reply,
                      std::optional<dns::Message>* parsed) {
  if (wire.size() < dns::kHeaderSize) return Screening::kDrop;
  uint16_t id = dns::readU16(wire.data());
  uint16_t flags = dns::readU16(wire.data() + 2);
  if (flags & dns::flag::kQR) return Screening::kDrop;
  uint8_t op = static_cast<uint8_t>((flags & dns::flag::kOpcodeMask) >> dns::flag::kOpcodeShift);
  if (op != dns::opcode::kQuery && op != dns::opcode::kNotify) {
    *reply = dns::notImpReply(id, op);
    return Screening::kNotImp;
  }
  uint16_t qd = dns::readU16(wire.data() + 4), an = dns::readU16(wire.data() + 6);
  uint16_t ns = dns::readU16(wire.data() + 8), ar = dns::readU16(wire.data() + 10);
  if (qd == 1 && an <= 1 && ns <= 1 && ar <= 2) {
    if (auto m = dns::Message::parse(wire)) {
      if (parsed) parsed->emplace(std::move(m).value());
      return Screening::kAccept;
    }
  }
  *reply = dns::formErrReply(id);
  return Screening::kFormErr;
}

struct DnsServer::State {
  State(asio::any_io_executor ex, Transport t, Handler h, DnsServerSettings st, FastHandler f)
      : strand(asio::make_strand(ex)),
        transport(t),
        handler(std::move(h)),
        fast(std::move(f)),
        settings(st),
        udp(strand),
        tcp(strand) {}
  asio::strand<asio::any_io_executor> strand;
  Transport transport;
  Handler handler;
  FastHandler fast;
  DnsServerSettings settings;
  asio::ip::udp::socket udp;
  asio::ip::tcp::acceptor tcp;
  std::atomic<bool> stopped{false};
  OneShot closed;  // released when every close posted by shutdown() has run
  std::vector<uint8_t> udpAnswer;  // the UDP listener's buffer for ready answers, reused
  std::atomic<int> connections{0};
  // Open TCP connections, so that shutdown can close them on their own strands.
  std::mutex mu;
  std::list<std::pair<asio::strand<asio::any_io_executor>, std::weak_ptr<asio::ip::tcp::socket>>> open;
#if defined(__linux__)
  // UDP: the socket's own thread, and what it hands back. Last, so that it stops first.
  std::weak_ptr<State> self;
  uint16_t udpPort = 0;
  OneShot udpEnded;
  Error udpResult;  // written by the loop's thread before it releases `udpEnded`
  std::unique_ptr<UdpLoop> loop;
#endif
};

DnsServer::DnsServer(asio::any_io_executor executor, std::string address, Transport transport, Handler handler,
                     DnsServerSettings settings, FastHandler fast)
    : address_(std::move(address)),
      s_(std::make_shared<State>(executor, transport, std::move(handler), settings, std::move(fast))) {
#if defined(__linux__)
  s_->self = s_;
#endif
}

DnsServer::~DnsServer() { shutdown(); }

uint16_t DnsServer::port() const {
  boost::system::error_code ec;
#if defined(__linux__)
  if (s_->transport == Transport::kUdp) return s_->udpPort;
#else
  if (s_->transport == Transport::kUdp) return s_->udp.local_endpoint(ec).port();
#endif
  return s_->tcp.local_endpoint(ec).port();
}

Error DnsServer::listen() {
  const char* proto = s_->transport == Transport::kUdp ? "udp" : "tcp";
  auto fail = [&](const std::string& why) { return errorf("listen {} {}: {}", proto, address_, why); };
  auto hp = splitHostPort(address_);
  if (!hp) return fail(hp.error().text());
  auto ip = parseIp(hp->host);
  if (!ip) return fail(ip.error().text());
  boost::system::error_code ec;
  if (s_->transport == Transport::kUdp) {
    asio::ip::udp::endpoint ep(*ip, hp->port);
    s_->udp.open(ep.protocol(), ec);
    if (!ec && ip->is_v6()) s_->udp.set_option(asio::ip::v6_only(true), ec);
    if (!ec) s_->udp.bind(ep, ec);
    if (!ec) {
      // A smaller buffer than asked for still works: the error is not the listener's.
      boost::system::error_code ignored;
      s_->udp.set_option(asio::socket_base::receive_buffer_size(s_->settings.udpReceiveBuffer), ignored);
    }
    // Answers ready at once are sent without waiting; a full send buffer falls back to waiting.
    if (!ec) s_->udp.non_blocking(true, ec);
#if defined(__linux__)
    if (!ec && ip->is_v4() && ip->is_loopback()) {
      // Replies on loopback never need fragmenting (its MTU is above any datagram's size): sent
      // with DF set and an IP ID of 0, each spares the kernel's shared ID generator.
      const int probe = IP_PMTUDISC_PROBE;
      ::setsockopt(s_->udp.native_handle(), IPPROTO_IP, IP_MTU_DISCOVER, &probe, sizeof probe);
    }
    // The socket leaves the event loop for a thread of its own (udp_loop.h).
    if (!ec) s_->udpPort = s_->udp.local_endpoint(ec).port();
    if (!ec) {
      const int fd = s_->udp.release(ec);
      if (!ec) {
        try {
          s_->loop = std::make_unique<UdpLoop>(fd);
        } catch (const std::exception& e) {
          return fail(e.what());
        }
      }
    }
#endif
  } else {
    asio::ip::tcp::endpoint ep(*ip, hp->port);
    s_->tcp.open(ep.protocol(), ec);
    if (!ec) holdListenerAddress(s_->tcp, ec);
    if (!ec && ip->is_v6()) s_->tcp.set_option(asio::ip::v6_only(true), ec);
    if (!ec) s_->tcp.bind(ep, ec);
    if (!ec) s_->tcp.listen(asio::socket_base::max_listen_connections, ec);
  }
  if (ec) return fail(ec.message());
  return Error();
}

asio::awaitable<Error> DnsServer::serve() {
  // The listener's own work runs on its strand, whatever executor the caller awaits from.
  auto s = s_;
  asio::awaitable<Error> task = s->transport == Transport::kUdp ? serveUdp(s) : serveTcp(s);
  co_return co_await asio::co_spawn(s->strand, std::move(task), asio::use_awaitable);
}

void DnsServer::shutdown() {
  if (s_->stopped.exchange(true)) return;
  auto s = s_;
  // Each posted close holds a share of this token; the last one to finish (or to be dropped by an
  // event loop that stopped) releases `closed`.
  std::shared_ptr<void> done(nullptr, [s](void*) { s->closed.release(); });
#if defined(__linux__)
  // Waits for the UDP thread's current batch, at most: the address is free on return.
  if (s->loop) s->loop->stop();
#endif
  asio::post(s->strand, [s, done] {
    boost::system::error_code ec;
    s->udp.close(ec);
    s->tcp.close(ec);
  });
  std::lock_guard lock(s->mu);
  for (auto& [strand, weak] : s->open) {
    asio::post(strand, [weak, done] {
      if (auto socket = weak.lock()) {
        boost::system::error_code ec;
        socket->close(ec);
      }
    });
  }
}

asio::awaitable<void> DnsServer::closed() {
  auto s = s_;  // the server may be destroyed while this waits
  co_await s->closed.wait();
}

#if defined(__linux__)
namespace {
asio::ip::udp::endpoint endpointOf(const sockaddr* address, socklen_t length) {
  asio::ip::udp::endpoint ep;
  std::memcpy(ep.data(), address, std::min<size_t>(length, ep.capacity()));
  ep.resize(std::min<size_t>(length, ep.capacity()));
  return ep;
}
}  // namespace

asio::awaitable<Error> DnsServer::serveUdp(std::shared_ptr<State> s) {
  // The socket is served by its own thread; this task only waits for it to end. The thread never
  // outlives the state: shutdown() waits for it.
  if (!s->loop) co_return errorf("read udp: the socket is not bound");
  State* raw = s.get();
  try {
    s->loop->start([raw](UdpBatch& batch) { answerBatch(*raw, batch); },
                   [raw](Error err) {
                     raw->udpResult = std::move(err);
                     raw->udpEnded.release();
                   });
  } catch (const std::exception& e) {  // no thread to be had
    co_return errorf("serve udp: {}", e.what());
  }
  co_await s->udpEnded.wait();
  co_return s->udpResult;
}

void DnsServer::answerBatch(State& s, UdpBatch& batch) {
  std::vector<uint8_t> rejection;
  // Queries for the handler, handed to the strand in one post per batch: a post from this thread
  // may have to wake an event-loop thread, and one wake for the lot is enough.
  std::vector<std::pair<std::vector<uint8_t>, asio::ip::udp::endpoint>> later;
  for (size_t i = 0; i < batch.count(); ++i) {
    if (s.stopped) return;
    const std::span<const uint8_t> wire = batch.datagram(i);
    std::optional<dns::Message> parsed;
    std::vector<uint8_t>& out = batch.out();
    const size_t at = out.size();
    switch (screenQuery(wire, &rejection, &parsed)) {
      case Screening::kDrop:
        continue;
      case Screening::kNotImp:
      case Screening::kFormErr:
        out.insert(out.end(), rejection.begin(), rejection.end());
        batch.reply(i, at);
        continue;
      case Screening::kAccept:
        if (s.fast && s.fast(*parsed, out)) {
          batch.reply(i, at);
          continue;
        }
        out.resize(at);
        later.emplace_back(std::vector<uint8_t>(wire.begin(), wire.end()),
                           endpointOf(batch.address(i), batch.addressLength(i)));
    }
  }
  if (later.empty()) return;
  // The server outlives this thread (shutdown() waits for it), so the state is there to hold.
  asio::post(s.strand, [self = s.self.lock(), later = std::move(later)]() mutable {
    for (auto& [query, from] : later) {
      asio::co_spawn(self->strand, answerUdp(self, std::move(query), from), asio::detached);
    }
  });
}
#else
asio::awaitable<Error> DnsServer::serveUdp(std::shared_ptr<State> s) {
  std::vector<uint8_t> buf(65535);
  for (;;) {
    asio::ip::udp::endpoint from;
    auto [ec, n] = co_await s->udp.async_receive_from(asio::buffer(buf), from, kTuple);
    // Under load more datagrams are already waiting: take them straight from the (non-blocking)
    // socket, a bounded batch at a time, rather than going back through the event loop for each.
    for (int batch = 0;; ++batch) {
      if (s->stopped) co_return Error();
      if (ec == asio::error::would_block) break;
      if (ec) {
        // An ICMP error from an earlier reply's destination surfaces here on some systems; it
        // says nothing about this socket.
        if (ec == asio::error::connection_refused || ec == asio::error::connection_reset) break;
        co_return errorf("read udp: {}", ec.message());
      }
      receivedUdp(s, std::span<const uint8_t>(buf.data(), n), from);
      if (batch == kUdpBatch) break;
      n = s->udp.receive_from(asio::buffer(buf), from, 0, ec);
    }
  }
}

void DnsServer::receivedUdp(const std::shared_ptr<State>& s, std::span<const uint8_t> wire,
                            const asio::ip::udp::endpoint& from) {
  std::vector<uint8_t> reply;
  std::optional<dns::Message> parsed;
  switch (screenQuery(wire, &reply, &parsed)) {
    case Screening::kDrop:
      return;
    case Screening::kNotImp:
    case Screening::kFormErr:
      sendNow(*s, reply, from);
      return;
    case Screening::kAccept:
      if (s->fast) {
        s->udpAnswer.clear();
        if (s->fast(*parsed, s->udpAnswer)) {
          sendNow(*s, s->udpAnswer, from);
          return;
        }
      }
      asio::co_spawn(s->strand, answerUdp(s, std::vector<uint8_t>(wire.begin(), wire.end()), from), asio::detached);
  }
}

void DnsServer::sendNow(State& s, std::span<const uint8_t> answer, const asio::ip::udp::endpoint& to) {
  boost::system::error_code ec;
  s.udp.send_to(asio::buffer(answer.data(), answer.size()), to, 0, ec);
  if (ec == asio::error::would_block) {
    // The bytes must outlive the send; the handler owns a copy.
    auto out = std::make_shared<std::vector<uint8_t>>(answer.begin(), answer.end());
    s.udp.async_send_to(asio::buffer(*out), to, [out](auto, auto) {});
  }
}

#endif

asio::awaitable<void> DnsServer::answerUdp(std::shared_ptr<State> s, std::vector<uint8_t> query,
                                           asio::ip::udp::endpoint from) {
  auto m = dns::Message::parse(query);
  if (!m) co_return;
  std::vector<uint8_t> answer = co_await s->handler(*m);
  if (answer.empty() || s->stopped) co_return;
  // Errors writing to the asker are not ours to handle.
#if defined(__linux__)
  s->loop->send(answer, from.data(), static_cast<socklen_t>(from.size()));
#else
  co_await s->udp.async_send_to(asio::buffer(answer), from, kTuple);
#endif
}

asio::awaitable<Error> DnsServer::serveTcp(std::shared_ptr<State> s) {
  AcceptBackoff backoff;
  for (;;) {
    asio::ip::tcp::socket socket(asio::make_strand(s->strand.get_inner_executor()));
    auto [ec] = co_await s->tcp.async_accept(socket, kTuple);
    if (s->stopped) co_return Error();
    if (ec) {
      if (ec == asio::error::connection_aborted) continue;  // one connection's failure, not the listener's
      if (!acceptOutOfResources(ec)) co_return errorf("accept tcp: {}", ec.message());
      // The connection still waits in the queue, so an accept tried again at once fails at once.
      asio::steady_timer wait(s->strand, backoff.failed());
      if (backoff.began()) {
        boost::system::error_code ignored;
        const asio::ip::tcp::endpoint own = s->tcp.local_endpoint(ignored);
        logf("[dns] accept tcp {}: {} — waiting before the next accept",
             joinHostPort(own.address().to_string(), own.port()), ec.message());
      }
      co_await wait.async_wait(kTuple);
      continue;
    }
    backoff.succeeded();
    // Counted here, not when the connection's coroutine starts: that runs on its own strand, maybe
    // on another thread after the next accept has already passed this check.
    if (s->connections.load() >= s->settings.maxTcpConnections) continue;  // closed as it goes
    ++s->connections;
    auto executor = socket.get_executor();
    asio::co_spawn(executor, serveConnection(s, std::move(socket)), asio::detached);
  }
}

namespace {
using TimePoint = std::chrono::steady_clock::time_point;
constexpr TimePoint kNever = TimePoint::max();
// What one read asks for at most (more when a longer message has started); the rest waits for the
// next read.
constexpr size_t kReadChunk = 4096;
}  // namespace

// One TCP connection. Everything in it is touched only on the connection's strand: by its reader
// (serveConnection), by its queries waiting on the handler (answerLater), by the completion of its
// write and by its watchdog.
struct DnsServer::Connection : std::enable_shared_from_this<Connection> {
  Connection(std::shared_ptr<State> st, asio::ip::tcp::socket raw)
      : s(std::move(st)), socket(std::move(raw)), timer(socket.get_executor()), wake(socket.get_executor(), kNever) {}

  std::shared_ptr<State> s;
  asio::ip::tcp::socket socket;
  // The connection's time limits as one deadline, and the watchdog's timer, which closes the socket
  // when the deadline passes. Moving the deadline later is a plain store (the watchdog notices when
  // it wakes), so a stream of queries costs no timer work; only an earlier deadline re-arms it.
  asio::steady_timer timer;
  TimePoint deadline = kNever;
  // The reader waits on this timer, which never expires, while the connection is over its bounds
  // or finishing; a finished write or query cancels the wait.
  asio::steady_timer wake;
  bool parked = false;
  bool reading = false;  // the reader waits for bytes from the client

  std::vector<uint8_t> in;  // bytes read; those before `used` are taken as whole messages
  size_t used = 0;
  TimePoint partialBy = kNever;  // when the message started at the front of `in` must be whole
  std::vector<uint8_t> out;      // length-prefixed answers queued for the next write
  std::vector<uint8_t> sending;  // the bytes of the write in flight
  bool writing = false;
  TimePoint writtenBy = kNever;  // when the write in flight must be done
  int pending = 0;               // queries with the handler
  bool closing = false;          // no more queries are taken

  bool wholeMessageWaiting() const {
    return in.size() - used >= 2 && in.size() - used - 2 >= ((size_t{in[used]} << 8) | in[used + 1]);
  }

  bool overBounds() const {
    return pending >= s->settings.maxTcpPending || out.size() + sending.size() >= s->settings.maxTcpQueuedBytes;
  }

  void setDeadline(TimePoint when) {
    const bool earlier = when < timer.expiry();
    deadline = when;
    if (earlier) timer.expires_at(when);  // wakes the watchdog, which re-arms for `deadline`
  }

  // The deadline for what the connection waits on now: a write must be taken within the read
  // limit; while reading, a started message must be whole within it, and a connection with nothing
  // in flight may idle for the idle limit. Queries with the handler have no limit here: the handler
  // bounds its own work.
  void rearm() {
    TimePoint at = writing ? writtenBy : kNever;
    if (reading) {
      if (partialBy != kNever) {
        at = std::min(at, partialBy);
      } else if (!writing && pending == 0) {
        at = std::chrono::steady_clock::now() + s->settings.tcpIdleLimit;
      }
    }
    setDeadline(at);
  }

  void wakeReader() {
    if (parked) wake.cancel();
  }

  void close() {
    boost::system::error_code ec;
    socket.close(ec);
  }

  // Frames the answer appended to `out` after the two bytes reserved at `at`; false (the answer
  // dropped) when it is too long for a length prefix.
  bool frame(size_t at) {
    const size_t length = out.size() - at - 2;
    if (length > 65535) {
      out.resize(at);
      return false;
    }
    out[at] = static_cast<uint8_t>(length >> 8);
    out[at + 1] = static_cast<uint8_t>(length);
    return true;
  }

  // Takes every complete message in `in` while the connection is within its bounds: ready answers
  // and rejections are queued at once, the rest go to the handler, each on a coroutine of its own.
  void takeQueries() {
    std::vector<uint8_t> reply;
    while (!closing && !overBounds() && wholeMessageWaiting()) {
      const size_t length = (size_t{in[used]} << 8) | in[used + 1];
      std::span<const uint8_t> wire(in.data() + used + 2, length);
      used += 2 + length;
      if (s->stopped) {
        closing = true;
        break;
      }
      std::optional<dns::Message> m;
      const Screening screening = screenQuery(wire, &reply, &m);
      if (screening == Screening::kDrop) continue;
      const size_t at = out.size();
      out.resize(at + 2);  // the length, once the answer is in
      if (screening == Screening::kAccept) {
        if (!s->fast || !s->fast(*m, out)) {
          out.resize(at);
          ++pending;
          // The query is copied: `in` moves on while the handler works. The coroutine may run
          // inline up to its first wait, queueing its answer right here.
          asio::co_spawn(socket.get_executor(), answerLater(shared_from_this(), {wire.begin(), wire.end()}),
                         asio::detached);
          continue;
        }
      } else {
        out.insert(out.end(), reply.begin(), reply.end());
      }
      if (!frame(at)) {
        closing = true;
        close();
      }
    }
  }

  // Queues a handler's answer (none when empty) and sends it on its way.
  void answered(std::span<const uint8_t> answer) {
    if (!answer.empty() && !s->stopped && socket.is_open()) {
      const size_t at = out.size();
      out.resize(at + 2);
      out.insert(out.end(), answer.begin(), answer.end());
      if (frame(at)) {
        flush();
      } else {
        closing = true;
        close();
      }
    }
    rearm();
    wakeReader();
  }

  // Writes what is queued without waiting: most writes are taken whole at once, and only what the
  // socket's buffer cannot take goes to an asynchronous write. One write is in flight at a time;
  // what is queued meanwhile goes with the next.
  void flush() {
    if (writing || out.empty() || !socket.is_open()) return;
    boost::system::error_code ec;
    size_t n = socket.write_some(asio::buffer(out), ec);  // the socket is non-blocking
    if (ec == asio::error::would_block) {
      n = 0;
    } else if (ec) {
      close();  // the reader sees the close and ends the connection
      return;
    }
    if (n == out.size()) {
      out.clear();
      return;
    }
    out.erase(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(n));
    std::swap(out, sending);
    writing = true;
    writtenBy = std::chrono::steady_clock::now() + s->settings.tcpReadLimit;
    asio::async_write(socket, asio::buffer(sending),
                      [c = shared_from_this()](boost::system::error_code failed, size_t) {
                        c->writing = false;
                        c->sending.clear();
                        if (failed) {
                          c->close();
                        } else {
                          c->flush();
                        }
                        c->rearm();
                        c->wakeReader();
                      });
  }

  static asio::awaitable<void> watchdog(std::shared_ptr<Connection> c) {
    while (c->socket.is_open()) {
      if (c->deadline <= std::chrono::steady_clock::now()) {
        c->close();
        co_return;
      }
      c->timer.expires_at(c->deadline);
      co_await c->timer.async_wait(kTuple);
    }
  }

  // Drops the messages taken, then notes when the message left at the front (if any) started.
  void compact() {
    if (used > 0) {
      in.erase(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(used));
      used = 0;
      partialBy = kNever;  // what is left, if anything, is a message started by the last read
    }
    if (in.empty()) {
      partialBy = kNever;
    } else if (partialBy == kNever) {
      partialBy = std::chrono::steady_clock::now() + s->settings.tcpReadLimit;
    }
  }
};

asio::awaitable<void> DnsServer::answerLater(std::shared_ptr<Connection> c, std::vector<uint8_t> query) {
  std::vector<uint8_t> answer;
  try {
    // Screened already, so it parses.
    if (auto m = dns::Message::parse(query)) answer = co_await c->s->handler(*m);
  } catch (...) {
    answer.clear();  // a handler that throws declines to answer, and the connection goes on
  }
  --c->pending;
  c->answered(answer);
}

asio::awaitable<void> DnsServer::serveConnection(std::shared_ptr<State> s, asio::ip::tcp::socket raw) {
  auto c = std::make_shared<Connection>(s, std::move(raw));
  const auto strand = asio::strand<asio::any_io_executor>(c->socket.get_executor());
  std::list<std::pair<asio::strand<asio::any_io_executor>, std::weak_ptr<asio::ip::tcp::socket>>>::iterator entry;
  {
    std::lock_guard lock(s->mu);
    s->open.emplace_front(strand, std::shared_ptr<asio::ip::tcp::socket>(c, &c->socket));
    entry = s->open.begin();
  }
  boost::system::error_code ec;
  c->socket.non_blocking(true, ec);  // for flush()'s direct writes; asynchronous ones are unaffected
  asio::co_spawn(c->socket.get_executor(), Connection::watchdog(c), asio::detached);

  for (;;) {
    c->takeQueries();
    c->flush();
    if (c->closing || !c->socket.is_open()) break;
    if (c->overBounds()) {
      // Nothing more is read (what is in `in` stays there) until answers or queries drain.
      c->rearm();
      c->parked = true;
      co_await c->wake.async_wait(kTuple);
      c->parked = false;
      continue;
    }
    if (c->wholeMessageWaiting()) continue;  // held back by a bound that the writes above lifted
    c->compact();
    size_t missing = kReadChunk;
    if (c->in.size() >= 2) missing = std::max(missing, ((size_t{c->in[0]} << 8) | c->in[1]) + 2 - c->in.size());
    const size_t had = c->in.size();
    c->in.resize(had + missing);
    c->reading = true;
    c->rearm();
    auto [err, n] = co_await c->socket.async_read_some(asio::buffer(c->in.data() + had, missing), kTuple);
    c->reading = false;
    c->in.resize(had + n);
    if (err) break;
  }
  // A client may stop sending after its last query and still wait for the answers: what was taken
  // is answered and written before the socket closes, unless it is closed already.
  c->closing = true;
  for (;;) {
    c->flush();
    if (!c->socket.is_open() || (c->pending == 0 && !c->writing && c->out.empty())) break;
    c->rearm();
    c->parked = true;
    co_await c->wake.async_wait(kTuple);
    c->parked = false;
  }
  c->close();
  c->timer.cancel();
  --s->connections;
  std::lock_guard lock(s->mu);
  s->open.erase(entry);
}

}  // namespace vorel::net
