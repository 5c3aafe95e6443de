#include "net/dns_server.h"

#include <algorithm>
#include <list>
#include <mutex>

#include "dns/build.h"
#include "dns/wire.h"
#include "net/address.h"

namespace vorel::net {

namespace {
using namespace asio::experimental::awaitable_operators;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// Datagrams taken from the socket in one go before the listener yields to other work.
constexpr int kUdpBatch = 64;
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
  std::atomic<int> connections{0};
  // Open TCP connections, so that shutdown can close them on their own strands.
  std::mutex mu;
  std::list<std::pair<asio::strand<asio::any_io_executor>, std::weak_ptr<asio::ip::tcp::socket>>> open;
};

DnsServer::DnsServer(asio::any_io_executor executor, std::string address, Transport transport, Handler handler,
                     DnsServerSettings settings, FastHandler fast)
    : address_(std::move(address)),
      s_(std::make_shared<State>(executor, transport, std::move(handler), settings, std::move(fast))) {}

DnsServer::~DnsServer() { shutdown(); }

uint16_t DnsServer::port() const {
  boost::system::error_code ec;
  if (s_->transport == Transport::kUdp) return s_->udp.local_endpoint(ec).port();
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
    // Answers ready at once are sent without waiting; a full send buffer falls back to waiting.
    if (!ec) s_->udp.non_blocking(true, ec);
  } else {
    asio::ip::tcp::endpoint ep(*ip, hp->port);
    s_->tcp.open(ep.protocol(), ec);
    if (!ec) s_->tcp.set_option(asio::socket_base::reuse_address(true), ec);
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
      sendNow(*s, std::move(reply), from);
      return;
    case Screening::kAccept:
      if (s->fast) {
        if (auto answer = s->fast(*parsed)) {
          sendNow(*s, std::move(*answer), from);
          return;
        }
      }
      asio::co_spawn(s->strand, answerUdp(s, std::vector<uint8_t>(wire.begin(), wire.end()), from), asio::detached);
  }
}

void DnsServer::sendNow(State& s, std::vector<uint8_t> answer, const asio::ip::udp::endpoint& to) {
  boost::system::error_code ec;
  s.udp.send_to(asio::buffer(answer), to, 0, ec);
  if (ec == asio::error::would_block) {
    // The bytes must outlive the send; the handler owns them.
    auto out = std::make_shared<std::vector<uint8_t>>(std::move(answer));
    s.udp.async_send_to(asio::buffer(*out), to, [out](auto, auto) {});
  }
}

asio::awaitable<void> DnsServer::answerUdp(std::shared_ptr<State> s, std::vector<uint8_t> query,
                                           asio::ip::udp::endpoint from) {
  auto m = dns::Message::parse(query);
  if (!m) co_return;
  std::vector<uint8_t> answer = co_await s->handler(*m);
  if (answer.empty() || s->stopped) co_return;
  // Errors writing to the asker are not ours to handle.
  co_await s->udp.async_send_to(asio::buffer(answer), from, kTuple);
}

asio::awaitable<Error> DnsServer::serveTcp(std::shared_ptr<State> s) {
  for (;;) {
    asio::ip::tcp::socket socket(asio::make_strand(s->strand.get_inner_executor()));
    auto [ec] = co_await s->tcp.async_accept(socket, kTuple);
    if (s->stopped) co_return Error();
    if (ec) {
      if (ec == asio::error::connection_aborted || ec == asio::error::no_buffer_space ||
          ec == asio::error::no_descriptors) {
        continue;  // a transient failure of one connection or of resources, not of the listener
      }
      co_return errorf("accept tcp: {}", ec.message());
    }
    if (s->connections.load() >= s->settings.maxTcpConnections) continue;  // closed as it goes
    auto executor = socket.get_executor();
    asio::co_spawn(executor, serveConnection(s, std::move(socket)), asio::detached);
  }
}

namespace {

// One connection's time limits as a single deadline and a watchdog that closes the socket when it
// passes. Moving the deadline later is a plain store (the watchdog notices when it wakes), so a
// stream of queries costs no timer work; only an earlier deadline re-arms the timer. Touched only
// on the connection's strand.
struct Deadline {
  explicit Deadline(const asio::any_io_executor& ex) : timer(ex) {}
  asio::steady_timer timer;
  std::chrono::steady_clock::time_point at = std::chrono::steady_clock::time_point::max();

  void set(std::chrono::steady_clock::time_point when) {
    const bool earlier = when < timer.expiry();
    at = when;
    if (earlier) timer.expires_at(when);  // wakes the watchdog, which re-arms for `at`
  }
  void after(std::chrono::milliseconds limit) { set(std::chrono::steady_clock::now() + limit); }
  void none() { at = std::chrono::steady_clock::time_point::max(); }
};

asio::awaitable<void> watchdog(std::shared_ptr<Deadline> d, std::shared_ptr<asio::ip::tcp::socket> socket) {
  while (socket->is_open()) {
    if (d->at <= std::chrono::steady_clock::now()) {
      boost::system::error_code ec;
      socket->close(ec);
      co_return;
    }
    d->timer.expires_at(d->at);
    co_await d->timer.async_wait(kTuple);
  }
}

}  // namespace

asio::awaitable<void> DnsServer::serveConnection(std::shared_ptr<State> s, asio::ip::tcp::socket raw) {
  auto socket = std::make_shared<asio::ip::tcp::socket>(std::move(raw));
  auto strand = asio::strand<asio::any_io_executor>(socket->get_executor());
  std::list<std::pair<asio::strand<asio::any_io_executor>, std::weak_ptr<asio::ip::tcp::socket>>>::iterator entry;
  {
    std::lock_guard lock(s->mu);
    s->open.emplace_front(strand, socket);
    entry = s->open.begin();
  }
  ++s->connections;
  auto deadline = std::make_shared<Deadline>(socket->get_executor());
  deadline->after(s->settings.tcpIdleLimit);
  asio::co_spawn(socket->get_executor(), watchdog(deadline, socket), asio::detached);

  // Everything that has arrived is read in one go, every complete query in it answered (a ready
  // answer at once, others in turn through the handler), and the answers written together.
  std::vector<uint8_t> in, out;
  size_t used = 0;  // bytes of `in` already taken as whole messages
  bool partial = false;  // `in` holds the start of a message, and its read limit is running
  bool closing = false;
  while (!closing) {
    out.clear();
    while (in.size() - used >= 2) {
      const size_t length = (size_t{in[used]} << 8) | in[used + 1];
      if (in.size() - used - 2 < length) break;
      std::span<const uint8_t> wire(in.data() + used + 2, length);
      used += 2 + length;
      std::vector<uint8_t> answer;
      std::optional<dns::Message> m;
      Screening screening = screenQuery(wire, &answer, &m);
      if (screening == Screening::kDrop) continue;
      if (screening == Screening::kAccept) {
        std::optional<std::vector<uint8_t>> ready = s->fast ? s->fast(*m) : std::nullopt;
        if (ready) {
          answer = std::move(*ready);
        } else {
          // `in` is not touched until the handler is done, so the message it reads stays valid.
          deadline->none();  // the handler bounds its own work
          answer = co_await s->handler(*m);
        }
        if (answer.empty()) continue;
      }
      if (s->stopped || answer.size() > 65535) {
        closing = true;
        break;
      }
      out.push_back(static_cast<uint8_t>(answer.size() >> 8));
      out.push_back(static_cast<uint8_t>(answer.size()));
      out.insert(out.end(), answer.begin(), answer.end());
    }
    if (!out.empty()) {
      deadline->after(s->settings.tcpReadLimit);
      auto [ec, n] = co_await asio::async_write(*socket, asio::buffer(out), kTuple);
      if (ec) break;
    }
    if (closing) break;

    // Keep only the unfinished message, then read what comes next. A started message must arrive
    // whole within the read limit; between messages the connection may idle up to its limit.
    in.erase(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(used));
    used = 0;
    if (in.empty()) {
      deadline->after(s->settings.tcpIdleLimit);
      partial = false;
    } else if (!partial || deadline->at == std::chrono::steady_clock::time_point::max()) {
      deadline->after(s->settings.tcpReadLimit);  // from the moment the message started
      partial = true;
    }
    size_t missing = 4096;
    if (in.size() >= 2) missing = std::max(missing, ((size_t{in[0]} << 8) | in[1]) + 2 - in.size());
    const size_t had = in.size();
    in.resize(had + missing);
    auto [ec, n] = co_await socket->async_read_some(asio::buffer(in.data() + had, missing), kTuple);
    in.resize(had + n);
    if (ec) break;
  }
  boost::system::error_code ec;
  socket->close(ec);
  deadline->timer.cancel();
  --s->connections;
  std::lock_guard lock(s->mu);
  s->open.erase(entry);
}

}  // namespace vorel::net
