/*
 * Checks the DoH handler and its upstream relay, mostly through tables whose cases name only what
 * differs from a plain successful query. Outcomes calls handleDoH directly, while the heartbeat
 * and fault tests enter through handleService, so that they also see the counters, the last-seen
 * time and injected faults. A reply body is parsed back into a DNS message and compared by ID,
 * rcode and records. ForwardQuery instead runs the relay coroutine on its own io_context against a
 * fake upstream. Each table case builds its service or upstream afresh, so no count, pause or
 * fault carries over to the next.
 */
#include "devservice/doh.h"

#include <gtest/gtest.h>

#include "devservice/test_support.h"
#include "dns/message.h"
#include "net/fake_dns_server.h"

namespace vorel::devservice {
namespace {

using namespace std::chrono_literals;

// kQuery goes on to the DNS decision; the other four must end in a 400. The test sees only that
// shared status, not which check in handleDoH refused the body.
enum class Body { kQuery, kGarbage, kTwoQuestions, kNoQuestion, kResponse };

// Edits a copy of a well-formed query by offset in the fixed DNS header: byte 2 has QR as its top
// bit, and bytes 4 and 5 are the question count, high byte first. `query` must hold one question
// and nothing after it, or the tail that kTwoQuestions copies would be more than a question.
dns::Bytes makeBody(Body kind, const dns::Bytes& query) {
  dns::Bytes b = query;
  switch (kind) {
    case Body::kQuery:
      break;
    case Body::kGarbage:
      // Three bytes cannot hold even the 12-byte header, so parsing has to fail.
      b = {0x12, 0x34, 0x01};
      break;
    case Body::kTwoQuestions:
      b[5] = 2;  // the question count, and the same question again
      // Reads from `query`, not from `b`: inserting a vector's own range into itself is not
      // allowed.
      b.insert(b.end(), query.begin() + dns::kHeaderSize, query.end());
      break;
    case Body::kNoQuestion:
      // Cutting off the question and zeroing its count go together. With the count left at 1 the
      // body would be a truncated message instead of a complete one that asks nothing.
      b.resize(dns::kHeaderSize);
      b[5] = 0;
      break;
    case Body::kResponse:
      // Sets QR alone; the opcode and the other flags in this byte stay as the query had them.
      b[2] |= 0x80;
      break;
  }
  return b;
}

TEST(DevDoH, Outcomes) {
  // kNone is a refusal with an empty body, kReply a DNS message made locally, and kForward a query
  // handed back in `forward` for the caller to relay.
  enum Source { kNone, kReply, kForward };
  struct Case {
    const char* name;
    const char* qname = "www.zone.test.";
    uint16_t qtype = dns::type::kA;
    const char* method = "POST";
    const char* contentType = "application/dns-message";
    const char* uuid = kUuid;
    Body body = Body::kQuery;
    bool timedPause = false;
    bool forwarding = false;
    // Not checked for kForward, where the loop moves on before it looks at the response.
    int status = 200;
    Source source = kReply;
    int rcode = dns::rcode::kNoError;
    // Left null, it demands that the answer has no A record at all.
    const char* address = nullptr;  // the first A record of the answer
    // The default of 0 is a check too: a listed name asked for during a timed pause must not be
    // counted as blocked.
    int64_t blocked = 0;            // the account's blocked count afterwards
  } cases[] = {
      {.name = "sentinel", .qname = "is-vorel.dns.vorel.example.", .address = "192.0.2.42"},
      {.name = "sentinel, mixed case", .qname = "IS-Vorel.DNS.vorel.example.", .address = "192.0.2.42"},
      {.name = "sentinel, AAAA", .qname = "is-vorel.dns.vorel.example.", .qtype = dns::type::kAAAA},
      {.name = "blocked", .qname = "ads.example.", .rcode = dns::rcode::kNxDomain, .blocked = 1},
      {.name = "blocked, under, any type", .qname = "x.Ads.EXAMPLE.", .qtype = dns::type::kTXT, .rcode = dns::rcode::kNxDomain, .blocked = 1},
      {.name = "blocked, but a timed pause runs", .qname = "ads.example.", .timedPause = true, .address = "192.0.2.66"},
      {.name = "blocked, timed pause, forwarding", .qname = "a.blocked.test.", .timedPause = true, .forwarding = true, .source = kForward},
      {.name = "zone", .address = "192.0.2.10"},
      {.name = "zone before forwarding", .forwarding = true, .address = "192.0.2.10"},
      {.name = "elsewhere, no resolver", .qname = "example.org.", .rcode = dns::rcode::kNxDomain},
      {.name = "elsewhere, forwarded", .qname = "example.org.", .forwarding = true, .source = kForward},
      {.name = "content type with parameters", .contentType = "Application/DNS-Message; q=1", .address = "192.0.2.10"},
      {.name = "unknown device", .uuid = "00000000-0000-4000-8000-000000000000", .status = 401, .source = kNone},
      {.name = "GET", .method = "GET", .status = 405, .source = kNone},
      {.name = "wrong content type", .contentType = "application/json", .status = 415, .source = kNone},
      {.name = "no content type", .contentType = "", .status = 415, .source = kNone},
      {.name = "garbage", .body = Body::kGarbage, .status = 400, .source = kNone},
      {.name = "two questions", .body = Body::kTwoQuestions, .status = 400, .source = kNone},
      {.name = "no question", .body = Body::kNoQuestion, .status = 400, .source = kNone},
      {.name = "a response", .body = Body::kResponse, .status = 400, .source = kNone},
  };
  // Incremented before use, so the first query carries 0xa001. As every case has its own ID, a
  // constant or left-over ID in a reply would show.
  uint16_t id = 0xa000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeService f;
    f.catalog.forwarding = c.forwarding;
    f.addDevice("alice", kUuid);
    if (c.timedPause) {
      // Fatal, because without a running pause the case would only repeat ordinary blocking.
      ASSERT_EQ(f.store.startTimedPause(kUuid, 15).status, TimedPauseStatus::kStarted);
    }
    const dns::Bytes query = makeBody(c.body, dns::buildQuery(c.qname, c.qtype, ++id).value());
    HttpRequest req = request(c.method, std::string("/v1/") + c.uuid, asBody(query));
    // An empty contentType leaves the header out altogether instead of sending it with an empty
    // value.
    if (*c.contentType) req.headers.emplace_back("Content-Type", c.contentType);
    Service s = f.service();
    ServiceOutcome out = handleDoH(req, c.uuid, s);

    // Stands before the branches so that it covers forwarded and refused requests as well. An
    // account with no entry reads as 0.
    EXPECT_EQ(f.store.counters().blockedByAccount["alice"], c.blocked);
    if (c.source == kForward) {
      ASSERT_TRUE(out.forward);
      EXPECT_EQ(*out.forward, query) << "relayed as received, ID and all";
      continue;
    }
    EXPECT_FALSE(out.forward);
    EXPECT_EQ(out.response.status, c.status);
    if (c.source == kNone) {
      EXPECT_EQ(out.response.body, "") << "no DNS answer with a refusal";
      // An absent header reads as "", so this also checks that refusals other than 405 carry no
      // Allow.
      EXPECT_EQ(out.response.header("Allow"), c.status == 405 ? "POST" : "");
      continue;
    }
    EXPECT_EQ(out.response.header("Content-Type"), "application/dns-message");
    std::vector<uint8_t> wire(out.response.body.begin(), out.response.body.end());
    auto m = dns::Message::parse(wire);
    ASSERT_TRUE(m) << m.error().text();
    EXPECT_EQ(m->id(), id) << "the answer carries the query's ID";
    EXPECT_TRUE(m->qr());
    EXPECT_EQ(m->rcode(), c.rcode);
    ASSERT_EQ(m->questionCount(), 1);
    std::string firstA;
    for (const dns::Record& r : m->answers()) {
      if (r.type == dns::type::kA && firstA.empty()) firstA = dns::formatIpv4(*m->ipv4(r));
    }
    EXPECT_EQ(firstA, c.address ? c.address : "");
  }
}

// Three requests, each reaching a different depth: one answered, one refused for its content type,
// one from an unknown device. The fake clock starts at 1700000000, so the known device is last
// seen at that plus 30, then plus 45.
TEST(DevDoH, EveryRequestIsAHeartbeatAndIsCounted) {
  FakeService f;
  f.addDevice("alice", kUuid);
  Service s = f.service();
  const dns::Bytes sentinel = dns::buildQuery("is-vorel.dns.vorel.example.", dns::type::kA, 7).value();
  EXPECT_EQ(f.store.device(kUuid)->lastSeen, 0);
  f.clock.advance(30s);
  EXPECT_EQ(handleService(dohRequest(kUuid, sentinel), s).response.status, 200);
  EXPECT_EQ(f.store.device(kUuid)->lastSeen, 1700000030);
  f.clock.advance(15s);
  HttpRequest wrongType = request("POST", std::string("/v1/") + kUuid, asBody(sentinel), {{"Content-Type", "text/plain"}});
  EXPECT_EQ(handleService(wrongType, s).response.status, 415);
  EXPECT_EQ(f.store.device(kUuid)->lastSeen, 1700000045) << "even a refused request shows the device is alive";
  EXPECT_EQ(handleService(dohRequest("stranger", sentinel), s).response.status, 401);

  Counters c = f.store.counters();
  // All three requests count here, but only two came from the known device, and only the first got
  // as far as the sentinel: the other two were refused before their DNS body was read.
  EXPECT_EQ(c.dohQueries, 3);
  EXPECT_EQ(c.dohByDevice, (std::map<std::string, int64_t>{{kUuid, 2}})) << "unknown UUIDs are not listed";
  EXPECT_EQ(c.sentinelQueries, 1);
  EXPECT_EQ(c.apiRequests, 0);
}

TEST(DevDoH, Faults) {
  FakeService f;
  f.addDevice("alice", kUuid);
  Service s = f.service();
  const dns::Bytes sentinel = dns::buildQuery("is-vorel.dns.vorel.example.", dns::type::kA, 7).value();
  const std::string statusPath = std::string("/v1/users/") + kUuid + "/status";

  f.store.setFaults(Faults{.dohStatus = 503});
  ServiceOutcome down = handleService(dohRequest(kUuid, sentinel), s);
  EXPECT_EQ(down.response.status, 503);
  EXPECT_EQ(down.response.body, "");
  EXPECT_EQ(f.store.device(kUuid)->lastSeen, 0) << "a request the service failed is no heartbeat";
  EXPECT_EQ(f.store.counters().dohQueries, 1) << "but it did arrive";
  EXPECT_EQ(handleService(authed("GET", statusPath, "key-1"), s).response.status, 200) << "the API is not affected";

  // This set leaves dohStatus out, so the 200 expected below also depends on setFaults replacing
  // the earlier faults instead of adding to them.
  f.store.setFaults(Faults{.sentinelAddress = {192, 0, 2, 99}});
  ServiceOutcome moved = handleService(dohRequest(kUuid, sentinel), s);
  ASSERT_EQ(moved.response.status, 200);
  std::vector<uint8_t> wire(moved.response.body.begin(), moved.response.body.end());
  auto m = dns::Message::parse(wire).value();
  // Fatal, since the next line indexes the first answer.
  ASSERT_EQ(m.answerCount(), 1);
  EXPECT_EQ(dns::formatIpv4(*m.ipv4(m.answers()[0])), "192.0.2.99");
}

// One record as the tests compare them: "A 192.0.2.7", "TXT", "SOA ads.example. ttl 30 minimum 30".
std::string describe(const dns::Message& m, const dns::Record& r) {
  // Owner names are left out except for the SOA, where the point is which name the record belongs
  // to.
  switch (r.type) {
    case dns::type::kA:
      return "A " + dns::formatIpv4(*m.ipv4(r));
    case dns::type::kTXT:
      return "TXT";
    case dns::type::kSOA: {
      // SOA data starts with the primary's name, so rdataOffset can be read as a name, and ends
      // with the 32-bit MINIMUM. The names in front vary in length, which is why MINIMUM is taken
      // from the last four bytes.
      std::span<const uint8_t> data = m.rdata(r);
      return fmt::format("SOA {} ttl {} mname {} minimum {}", m.nameAt(r.nameOffset), r.ttl, m.nameAt(r.rdataOffset),
                         dns::readU32(data.data() + data.size() - 4));
    }
    default:
      return fmt::format("type {}", r.type);
  }
}

// Compares whole record lists in order, so an extra, missing or misplaced record fails. For
// x.ads.example. the SOA must belong to ads.example., the listed name, not the one asked for. An
// AAAA query for the sentinel gets no decoys, because the answer is finished before any record is
// added.
TEST(DevDoH, AnswerShapeFaults) {
  struct Case {
    const char* name;
    Faults faults;
    const char* qname;
    uint16_t qtype = dns::type::kA;
    // An int, so that -1 lies outside the 16-bit IDs and 0 remains an ID that a case can expect.
    int id = -1;  // the answer's ID; -1: the query's
    int rcode = dns::rcode::kNoError;
    std::vector<std::string> answers = {};
    std::vector<std::string> authority = {};
  } cases[] = {
      {.name = "no faults: the sentinel alone", .faults = {}, .qname = "is-vorel.dns.vorel.example.",
       .answers = {"A 192.0.2.42"}},
      {.name = "answer ID", .faults = {.dohAnswerId = 0x1234}, .qname = "is-vorel.dns.vorel.example.", .id = 0x1234,
       .answers = {"A 192.0.2.42"}},
      {.name = "answer ID 0, blocked", .faults = {.dohAnswerId = 0}, .qname = "ads.example.", .id = 0,
       .rcode = dns::rcode::kNxDomain},
      {.name = "sentinel among other records", .faults = {.sentinelExtraRecords = true}, .qname = "is-vorel.dns.vorel.example.",
       .answers = {"A 192.0.2.7", "A 192.0.2.42", "TXT", "A 192.0.2.8"}},
      {.name = "moved sentinel among other records",
       .faults = {.sentinelAddress = {192, 0, 2, 99}, .sentinelExtraRecords = true}, .qname = "is-vorel.dns.vorel.example.",
       .answers = {"A 192.0.2.7", "A 192.0.2.99", "TXT", "A 192.0.2.8"}},
      {.name = "extra records only with A", .faults = {.sentinelExtraRecords = true}, .qname = "is-vorel.dns.vorel.example.",
       .qtype = dns::type::kAAAA},
      {.name = "blocked, SOA of the listed name", .faults = {.blockedSoaTtl = 30}, .qname = "x.ads.example.",
       .rcode = dns::rcode::kNxDomain, .authority = {"SOA ads.example. ttl 30 mname dns.vorel.example. minimum 30"}},
      {.name = "blocked itself, SOA", .faults = {.blockedSoaTtl = 86400}, .qname = "blocked.test.", .qtype = dns::type::kAAAA,
       .rcode = dns::rcode::kNxDomain, .authority = {"SOA blocked.test. ttl 86400 mname dns.vorel.example. minimum 86400"}},
      {.name = "no SOA for names that are not blocked", .faults = {.blockedSoaTtl = 30}, .qname = "example.org.",
       .rcode = dns::rcode::kNxDomain},
  };
  // Far from 0 and 0x1234, the IDs the faults put in, so a faulted answer cannot match its query
  // by chance.
  uint16_t id = 0xb000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeService f;
    f.addDevice("alice", kUuid);
    f.store.setFaults(c.faults);
    Service s = f.service();
    ServiceOutcome out = handleService(dohRequest(kUuid, dns::buildQuery(c.qname, c.qtype, ++id).value()), s);
    // Blocking is still an HTTP success; the NXDOMAIN is inside the DNS message.
    ASSERT_EQ(out.response.status, 200);
    std::vector<uint8_t> wire(out.response.body.begin(), out.response.body.end());
    auto m = dns::Message::parse(wire);
    ASSERT_TRUE(m) << m.error().text();
    EXPECT_EQ(m->id(), c.id < 0 ? id : c.id);
    EXPECT_EQ(m->rcode(), c.rcode);
    std::vector<std::string> answers, authority;
    // Whatever is not in the answer section is filed under authority, so a record in an unexpected
    // section shows up as a mismatch.
    for (const dns::Record& r : m->records()) {
      (r.section == dns::Section::kAnswer ? answers : authority).push_back(describe(*m, r));
    }
    EXPECT_EQ(answers, c.answers);
    EXPECT_EQ(authority, c.authority);
  }
}

// Runs `io` one handler at a time until the task has stored its result, without waiting for other
// work on `io` to end. The 10 seconds limit each wait for a handler, not the whole run.
template <typename T>
T runToEnd(asio::io_context& io, asio::awaitable<T> task) {
  std::optional<T> out;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(task)); }, asio::detached);
  while (!out && io.run_one_for(10s) > 0) {
  }
  EXPECT_TRUE(out.has_value()) << "never finished";
  return std::move(*out);
}

// In the truncated case the address and the cleared TC flag show that the TCP answer replaced the
// UDP one. In the dropped case the reply is built from the query itself, which is how it still has
// ID 0x7777.
TEST(DevDoH, ForwardQuery) {
  using Outcome = net::FakeDnsServer::Outcome;
  struct Case {
    const char* name;
    Outcome outcome;
    bool error;
    int rcode;
    const char* address;
  } cases[] = {
      {"answer", Outcome::kAnswer, false, dns::rcode::kNoError, "198.51.100.7"},
      {"upstream NXDOMAIN relayed", Outcome::kNxDomain, false, dns::rcode::kNxDomain, ""},
      {"truncated, asked again over TCP", Outcome::kTruncated, false, dns::rcode::kNoError, "198.51.100.7"},
      {"no answer: SERVFAIL", Outcome::kDrop, true, dns::rcode::kServFail, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    net::FakeDnsServer upstream(io);
    upstream.addRule({.name = "", .outcome = c.outcome, .address = {198, 51, 100, 7}});
    const dns::Bytes query = dns::buildQuery("Example.ORG.", dns::type::kA, 0x7777).value();
    // Short limits keep the dropped case from waiting out the default three seconds.
    Forwarded f = runToEnd(io, forwardQuery(upstream.udpEndpoint(), query, ForwardLimits{.udp = 200ms, .tcp = 200ms}));
    EXPECT_EQ(static_cast<bool>(f.error), c.error) << f.error.text();
    auto m = dns::Message::parse(f.answer);
    ASSERT_TRUE(m) << m.error().text();
    EXPECT_EQ(m->id(), 0x7777);
    EXPECT_EQ(m->rcode(), c.rcode);
    EXPECT_FALSE(m->tc());
    // The count is tested first because an NXDOMAIN or SERVFAIL reply has no answer to index.
    EXPECT_EQ(m->answerCount() ? dns::formatIpv4(*m->ipv4(m->answers()[0])) : "", c.address);
  }
}

}  // namespace
}  // namespace vorel::devservice
