#include "devservice/doh.h"

#include <fmt/format.h>

#include <span>

#include "dns/message.h"
#include "dns/name.h"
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

// With sentinel_extra_records: an address before the sentinel's, a TXT and another address after
// it, so that an agent which reads only the first record, or every record as an address, fails.
constexpr std::array<uint8_t, 4> kDecoyBefore{192, 0, 2, 7};
constexpr std::array<uint8_t, 4> kDecoyAfter{192, 0, 2, 8};
constexpr std::string_view kDecoyText = "not the sentinel";

dns::Bytes sentinelAnswer(const dns::Message& query, const std::string& name, const Faults& faults) {
  dns::ReplyBuilder b(query);
  b.setFlag(dns::flag::kAA, true).setFlag(dns::flag::kRA, true);
  if (query.question().type != dns::type::kA) return std::move(b).finish();
  if (faults.sentinelExtraRecords) b.addA(kSentinelTtl, kDecoyBefore);
  b.addA(kSentinelTtl, faults.sentinelAddress);
  if (faults.sentinelExtraRecords) {
    std::vector<uint8_t> txt{static_cast<uint8_t>(kDecoyText.size())};
    txt.insert(txt.end(), kDecoyText.begin(), kDecoyText.end());
    (void)b.addRecord(dns::Section::kAnswer, name, dns::type::kTXT, dns::klass::kIN, kSentinelTtl, txt);
    b.addA(kSentinelTtl, kDecoyAfter);
  }
  return std::move(b).finish();
}

// SOA data naming the service itself as the zone's primary; MINIMUM (the negative-caching TTL) is
// `ttl`. Empty when the host is not a name the wire can carry.
std::vector<uint8_t> soaData(const std::string& host, uint32_t ttl) {
  std::vector<uint8_t> out;
  if (dns::appendNameFromText(host, out) || dns::appendNameFromText("hostmaster." + host, out)) return {};
  constexpr uint32_t kSerial = 1, kRefresh = 3600, kRetry = 600, kExpire = 86400;
  for (uint32_t v : {kSerial, kRefresh, kRetry, kExpire, ttl}) {
    const size_t at = out.size();
    out.resize(at + 4);
    dns::writeU32(out.data() + at, v);
  }
  return out;
}

dns::Bytes nxdomain(const dns::Message& query) {
  dns::ReplyBuilder reply(query);
  reply.setRcode(dns::rcode::kNxDomain).setFlag(dns::flag::kRA, true);
  return std::move(reply).finish();
}

// NXDOMAIN for a blocked name; with blocked_soa_ttl, an SOA of the listed name that blocks it in
// the authority section, as an authoritative server would send, so the asker caches the answer for
// that long (RFC 2308: the lesser of the SOA's TTL and its MINIMUM, both `soaTtl` here).
dns::Bytes blockedAnswer(const dns::Message& query, const std::string& zone, const std::string& host, uint32_t soaTtl) {
  dns::ReplyBuilder reply(query);
  reply.setRcode(dns::rcode::kNxDomain).setFlag(dns::flag::kRA, true);
  if (soaTtl > 0) {
    std::vector<uint8_t> soa = soaData(host, soaTtl);
    if (!soa.empty()) (void)reply.addRecord(dns::Section::kAuthority, zone, dns::type::kSOA, dns::klass::kIN, soaTtl, soa);
  }
  return std::move(reply).finish();
}

// The DNS part of the decision, for a query with exactly one question from a known device.
ServiceOutcome answer(const dns::Message& query, const DohDevice& device, const Faults& faults, Service& s) {
  const std::string name = query.questionName();
  const std::string what = "doh " + name + " " + typeName(query.question().type) + ": ";
  auto reply = [&](dns::Bytes bytes, std::string note) {
    if (applyAnswerIdFault(bytes, faults)) note += " (fault: doh_answer_id)";
    return ServiceOutcome{dnsResponse(bytes), std::nullopt, what + note};
  };
  if (name == s.catalog.sentinelName()) {
    s.store.countSentinel();
    const char* note = faults.sentinelExtraRecords ? "sentinel (fault: sentinel_extra_records)" : "sentinel";
    return reply(sentinelAnswer(query, name, faults), note);
  }
  const std::optional<std::string> listedAs = s.catalog.blocklist.listedAs(name);
  const bool listed = listedAs.has_value();
  if (listed && !device.unfiltered) {
    s.store.recordBlocked(device.account);
    return reply(blockedAnswer(query, *listedAs, s.catalog.hostName(), faults.blockedSoaTtl), "blocked");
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

bool applyAnswerIdFault(dns::Bytes& answer, const Faults& faults) {
  if (!faults.dohAnswerId || answer.size() < dns::kHeaderSize) return false;
  dns::setMessageId(answer, *faults.dohAnswerId);
  return true;
}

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
  return answer(*query, *device, s.store.faults(), s);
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
