#include "devservice/doh.h"

#include <fmt/format.h>

#include <span>

#include "dns/message.h"
#include "net/dns_client.h"

namespace vorel::devservice {
namespace {

std::string typeName(uint16_t t) {
  switch (t) {
    case dns::type::kA: return "A";
    case dns::type::kAAAA: return "AAAA";
    case dns::type::kCNAME: return "CNAME";
    case dns::type::kTXT: return "TXT";
    case dns::type::kMX: return "MX";
    case dns::type::kNS: return "NS";
    case dns::type::kPTR: return "PTR";
    case dns::type::kSOA: return "SOA";
    case dns::type::kHTTPS: return "HTTPS";
    default: return fmt::format("TYPE{}", t);
  }
}

ServiceOutcome refuse(int status, std::string note) {
  return {emptyResponse(status), std::nullopt, "doh: " + std::move(note)};
}

dns::Bytes nxdomain(const dns::Message& query) {
  dns::ReplyBuilder reply(query);
  reply.setRcode(dns::rcode::kNxDomain).setFlag(dns::flag::kRA, true);
  return std::move(reply).finish();
}

// The DNS part of the decision, for a query with exactly one question from a known device.
ServiceOutcome answer(const dns::Message& query, const DohDevice& device, Service& s) {
  const std::string name = query.questionName();
  const std::string what = "doh " + name + " " + typeName(query.question().type) + ": ";
  auto reply = [&](dns::Bytes bytes, const char* note) {
    return ServiceOutcome{dnsResponse(bytes), std::nullopt, what + note};
  };
  if (name == s.catalog.sentinelName()) {
    s.store.countSentinel();
    dns::ReplyBuilder b(query);
    b.setFlag(dns::flag::kAA, true).setFlag(dns::flag::kRA, true);
    if (query.question().type == dns::type::kA) b.addA(kSentinelTtl, s.store.faults().sentinelAddress);
    return reply(std::move(b).finish(), "sentinel");
  }
  const bool listed = s.catalog.blocklist.blocks(name);
  if (listed && !device.unfiltered) {
    s.store.recordBlocked(device.account);
    return reply(nxdomain(query), "blocked");
  }
  const char* pass = listed ? " (listed, but a timed pause runs)" : "";
  if (auto z = s.catalog.zone.answer(query)) return reply(std::move(*z), listed ? "zone (timed pause)" : "zone");
  if (s.catalog.forwarding) {
    auto wire = query.wire();
    return {HttpResponse{}, dns::Bytes(wire.begin(), wire.end()), what + "forwarded" + pass};
  }
  return reply(nxdomain(query), listed ? "nxdomain, no resolver (timed pause)" : "nxdomain, no resolver");
}

}  // namespace

HttpResponse dnsResponse(const dns::Bytes& message) {
  return HttpResponse{200, {{"Content-Type", "application/dns-message"}}, std::string(message.begin(), message.end())};
}

ServiceOutcome handleDoH(const HttpRequest& request, const std::string& uuid, Service& s) {
  if (request.method != "POST") {
    ServiceOutcome out = refuse(405, "method " + request.method);
    out.response.headers.emplace_back("Allow", "POST");
    return out;
  }
  std::optional<DohDevice> device = s.store.dohDevice(uuid);
  if (!device) return refuse(401, "unknown device");
  if (mediaType(request.header("Content-Type")) != "application/dns-message") {
    return refuse(415, "content type " + request.header("Content-Type"));
  }
  std::span<const uint8_t> wire(reinterpret_cast<const uint8_t*>(request.body.data()), request.body.size());
  auto query = dns::Message::parse(wire);
  if (!query) return refuse(400, query.error().text());
  if (query->qr()) return refuse(400, "a response, not a query");
  if (query->questionCount() != 1) return refuse(400, fmt::format("{} questions", query->questionCount()));
  return answer(*query, *device, s);
}

asio::awaitable<Forwarded> forwardQuery(asio::ip::udp::endpoint upstream, dns::Bytes query, ForwardLimits limits) {
  auto udp = co_await net::udpExchange(upstream, query, limits.udp);
  if (!udp) {
    auto parsed = dns::Message::parse(query);
    co_return Forwarded{parsed ? dns::failureReply(*parsed) : dns::Bytes(), udp.error()};
  }
  dns::Bytes out = std::move(*udp);
  auto m = dns::Message::parse(out);
  if (m && m->tc()) {
    asio::ip::tcp::endpoint tcpUpstream(upstream.address(), upstream.port());
    auto tcp = co_await net::tcpExchange(tcpUpstream, query, limits.tcp);
    if (tcp) out = std::move(*tcp);
  }
  co_return Forwarded{std::move(out), Error()};
}

}  // namespace vorel::devservice
