/*
 * Checks which requests count as a breach of the service contract, and in what words and order the
 * breaches are reported. Builders make a request as the agent sends it, and small editing helpers
 * then remove, add or swap one part, so a case differs from a correct request just where its row
 * says. The table feeds these requests to contractBreaches and compares the whole list of
 * messages. The last test sends some through handleService instead, to show that breaches collect
 * in the store while the answers stay the same.
 */
#include "devservice/contract.h"

#include <gtest/gtest.h>

#include "base/text.h"
#include "devservice/test_support.h"

namespace vorel::devservice {
namespace {

using nlohmann::json;

// 32 bytes in unpadded URL-safe Base64, as the agent makes its key.
const std::string kKey = "yMnKy8zNzs_Q0dLT1NXW19jZ2tvc3d7f4OHi4-Tl5uc";
const std::string kUser = std::string("/v1/users/") + kUuid;

// A request as it reaches the service: built as the agent builds it, with what curl and the TLS
// front add on the way (HTTP/2 names in lower case, a host, the forwarding headers, a length).
HttpRequest arriving(std::string method, std::string target, Headers own, std::string body = "") {
  // These headers are not the agent's own, and the contract check has to pass over them: the rows
  // that expect no breach carry them too.
  Headers h = {{"host", "dns.vorel.example"}, {"x-forwarded-for", "127.0.0.1"}, {"via", "2 nghttpx"},
               {"x-forwarded-proto", "https"}};
  // A length is added only when there is a body, so a request without one arrives with no
  // content-length. The size has to be read here, before body is moved into the request below.
  if (!body.empty()) h.emplace_back("content-length", std::to_string(body.size()));
  h.insert(h.end(), own.begin(), own.end());
  return HttpRequest{std::move(method), std::move(target), std::move(h), std::move(body), "127.0.0.1"};
}

// The proxy's DoH request: the asker's query as it came.
HttpRequest agentDoH(const dns::Bytes& query = dns::buildQuery("www.zone.test.", dns::type::kA, 0x4242).value()) {
  return arriving("POST", std::string("/v1/") + kUuid,
                  {{"content-type", "application/dns-message"}, {"accept", "application/dns-message"}}, asBody(query));
}

// The service client's requests: curl's default Accept, the client's own headers, the device kind.
HttpRequest agentApi(std::string method, std::string target, Headers own, std::string body = "") {
  // Accept goes in front and the device kind at the end, with the caller's headers between them.
  // Both are part of each API request built here, so a case that needs one missing or different
  // has to edit the finished request.
  own.insert(own.begin(), std::pair<std::string, std::string>("accept", "*/*"));
  own.emplace_back("x-vorel-device", "linux");
  return arriving(std::move(method), std::move(target), std::move(own), std::move(body));
}

// nlohmann::json keeps object keys sorted, so dump() writes api_key, code, device_name, uuid
// however they are listed here. The contract also checks key order, so the cases with keys out of
// order or sent twice have to spell their bodies as raw strings.
json redeemJson() {
  return {{"api_key", kKey}, {"code", "ABCD-2345"}, {"device_name", "Study PC"}, {"uuid", kUuid}};
}

// No Authorization header goes with a redeem: the key travels in the body, and a Bearer header on
// this route is itself a breach.
HttpRequest agentRedeem(const std::string& body = redeemJson().dump()) {
  return agentApi("POST", "/v1/devices/redeem", {{"content-type", "application/json"}}, body);
}

// The body is taken as text rather than as json so that a case can send what the library would not
// write, such as the same key twice.
HttpRequest agentState(const std::string& body) {
  return agentApi("POST", kUser + "/state", {{"authorization", "Bearer " + kKey}, {"content-type", "application/json"}}, body);
}

// For calls that have no body, and so no Content-Type either. The resource may bring its query
// string along, as in "/blocked-volume?window=7d&bucket=hour".
HttpRequest agentCall(std::string method, const std::string& resource) {
  return agentApi(std::move(method), kUser + resource, {{"authorization", "Bearer " + kKey}});
}

// Drops each header of that name whatever its case, so "Accept" removes the "accept" the builders
// put in; a name that is not there changes nothing. The request is taken by value, which lets the
// helpers be nested without touching the caller's copy.
HttpRequest without(HttpRequest r, std::string_view name) {
  std::erase_if(r.headers, [&](const auto& h) { return toLower(h.first) == toLower(name); });
  return r;
}

// Appends without looking for an earlier header of the same name. On a name already present this
// makes the duplicate that the "sent 2 times" cases need.
HttpRequest with(HttpRequest r, const std::string& name, const std::string& value) {
  r.headers.emplace_back(name, value);
  return r;
}

// Removal has to come first: the other way round, without() would take the new value away as well.
// The header ends up last in the list.
HttpRequest replaced(HttpRequest r, const std::string& name, const std::string& value) {
  return with(without(std::move(r), name), name, value);
}

// Headers and body stay as they were, so a request built for one route can be aimed at another and
// differ in nothing else.
HttpRequest retargeted(HttpRequest r, std::string method, std::string target) {
  r.method = std::move(method);
  r.target = std::move(target);
  return r;
}

// Each message starts with the method and the route pattern, with <uuid> standing for the real
// one. Only a path that matches no route is quoted as it came, as in the "unknown route" row.
TEST(DevContract, Breaches) {
  const std::string doh = "POST /v1/<uuid>: ";
  const std::string redeem = "POST /v1/devices/redeem: ";
  const std::string state = "POST /v1/users/<uuid>/state: ";
  const std::string status = "GET /v1/users/<uuid>/status: ";
  const std::string uninstall = "POST /v1/users/<uuid>/uninstall: ";
  const std::string volume = "GET /v1/users/<uuid>/blocked-volume: ";
  dns::Bytes response = dns::buildQuery("www.zone.test.", dns::type::kA, 1).value();
  // The top bit of byte 2 in a DNS header is QR. Setting it turns the query into a response and
  // leaves the other bits alone.
  response[2] |= 0x80;
  const dns::Bytes one = dns::buildQuery("www.zone.test.", dns::type::kA, 1).value();
  // A second question takes two edits: the question count, big-endian in bytes 4 and 5, goes from
  // 1 to 2, and what follows the header is appended once more. The bytes come from the separate
  // vector so that the source iterators stay valid while this one grows.
  dns::Bytes twoQuestions = one;
  twoQuestions[5] = 2;
  twoQuestions.insert(twoQuestions.end(), one.begin() + dns::kHeaderSize, one.end());
  // Breaks all four fields of one body: three bad values and a missing key. The expected list
  // names the missing key first and then the bad values in the order api_key, code, uuid, so
  // checking goes on after the first breach.
  json badRedeem = redeemJson();
  badRedeem["api_key"] = "key-1";
  badRedeem["code"] = "";
  badRedeem["uuid"] = "0B7E4C1E-5A4F-4D3C-9A2B-1C2D3E4F5A6B";
  badRedeem.erase("device_name");

  // A wrong method ends the checking: the "DoH GET" row also has a query string, yet its list
  // holds the method alone. Breaches within one header add up instead: "bearer", two spaces, the
  // key and a trailing space give three messages, for the outer white space, the scheme and the
  // doubled space.
  struct Case {
    const char* name;
    HttpRequest request;
    std::vector<std::string> breaches;
  } cases[] = {
      // What the agent sends: nothing to report.
      {"DoH", agentDoH(), {}},
      {"redeem", agentRedeem(), {}},
      {"resume", agentState(json{{"on", true}}.dump()), {}},
      {"pause", agentState(json{{"on", false}}.dump()), {}},
      {"stop", agentState(json{{"on", false}, {"reason", "uninstall"}}.dump()), {}},
      {"timed pause", agentState(json{{"on", false}, {"pause_minutes", 15}, {"tz", "Europe/Berlin"}}.dump()), {}},
      {"timed pause, no zone", agentState(json{{"on", false}, {"pause_minutes", 60}}.dump()), {}},
      {"status", agentCall("GET", "/status"), {}},
      {"uninstall", agentCall("POST", "/uninstall"), {}},
      {"blocked volume", agentCall("GET", "/blocked-volume?window=7d&bucket=hour"), {}},
      {"the Windows build", replaced(agentCall("GET", "/status"), "X-Vorel-Device", "windows"), {}},

      // DoH.
      {"DoH GET", retargeted(agentDoH(), "GET", std::string("/v1/") + kUuid + "?dns=AAAB"),
       {"GET /v1/<uuid>: wrong method, want POST"}},
      {"DoH with the API's headers", with(with(agentDoH(), "Authorization", "Bearer " + kKey), "X-Vorel-Device", "linux"),
       {doh + "unexpected header Authorization", doh + "unexpected header X-Vorel-Device"}},
      {"DoH content type with parameters", replaced(agentDoH(), "Content-Type", "application/dns-message; charset=x"),
       {doh + R"(header Content-Type is "application/dns-message; charset=x", want "application/dns-message")"}},
      {"DoH without Accept", without(agentDoH(), "Accept"), {doh + "missing header Accept"}},
      {"DoH Accept twice", with(agentDoH(), "Accept", "application/dns-message"), {doh + "header Accept sent 2 times"}},
      {"DoH query string", retargeted(agentDoH(), "POST", std::string("/v1/") + kUuid + "?x=1"),
       {doh + R"(unexpected query string "x=1")"}},
      {"DoH upper-case UUID", retargeted(agentDoH(), "POST", "/v1/0B7E4C1E-5A4F-4D3C-9A2B-1C2D3E4F5A6B"),
       {doh + R"(path UUID "0B7E4C1E-5A4F-4D3C-9A2B-1C2D3E4F5A6B" is not a lower-case version 4 UUID)"}},
      {"DoH response as body", agentDoH(response), {doh + "body is a DNS response, not a query"}},
      {"DoH two questions", agentDoH(twoQuestions), {doh + "body has 2 questions, want 1"}},

      // Every API request.
      {"no device kind", without(agentCall("GET", "/status"), "X-Vorel-Device"), {status + "missing header X-Vorel-Device"}},
      {"device kind in capitals", replaced(agentRedeem(), "X-Vorel-Device", "Linux"),
       {redeem + R"(header X-Vorel-Device is "Linux", want "windows" or "linux")"}},
      {"device kind twice", with(agentCall("GET", "/status"), "X-Vorel-Device", "linux"),
       {status + "header X-Vorel-Device sent 2 times"}},
      {"wrong method", retargeted(agentCall("GET", "/status"), "GET", kUser + "/state"),
       {"GET /v1/users/<uuid>/state: wrong method, want POST"}},
      {"unknown route", agentCall("GET", "/nothing"), {"GET " + kUser + "/nothing: no such route"}},

      // Authorization.
      {"no key", without(agentCall("GET", "/status"), "Authorization"), {status + "missing header Authorization"}},
      {"loose bearer", replaced(agentCall("GET", "/status"), "Authorization", "bearer  " + kKey + " "),
       {status + "header Authorization has white space around it",
        status + R"(header Authorization: scheme "bearer", want "Bearer")",
        status + R"(header Authorization: want one space between "Bearer" and the key)"}},
      {"bearer without a key", replaced(agentCall("POST", "/uninstall"), "Authorization", "Bearer"),
       {uninstall + "header Authorization: no key"}},
      {"short key", replaced(agentCall("GET", "/status"), "Authorization", "Bearer key-1"),
       {status + "header Authorization: the key is not 43 characters of unpadded URL-safe Base64"}},
      {"key on redeem", with(agentRedeem(), "Authorization", "Bearer " + kKey), {redeem + "unexpected header Authorization"}},

      // Content types, bodies and query strings.
      {"JSON with a charset", replaced(agentState(R"({"on":true})"), "Content-Type", "application/json; charset=utf-8"),
       {state + R"(header Content-Type is "application/json; charset=utf-8", want "application/json")"}},
      {"JSON without a type", without(agentRedeem(), "Content-Type"), {redeem + "missing header Content-Type"}},
      {"uninstall with a body", agentApi("POST", kUser + "/uninstall", {{"authorization", "Bearer " + kKey}, {"content-type", "application/json"}}, "{}"),
       {uninstall + "unexpected header Content-Type", uninstall + "unexpected body (2 bytes)"}},
      {"status with a query", agentCall("GET", "/status?x=1"), {status + R"(unexpected query string "x=1")"}},
      {"volume without a query", agentCall("GET", "/blocked-volume"), {volume + R"(no query string, want "window=7d&bucket=hour")"}},
      {"volume, keys swapped", agentCall("GET", "/blocked-volume?bucket=hour&window=7d"),
       {volume + R"(query string "bucket=hour&window=7d", want "window=7d&bucket=hour")"}},
      {"volume, bucket left out", agentCall("GET", "/blocked-volume?window=7d"),
       {volume + R"(query string "window=7d", want "window=7d&bucket=hour")"}},

      // JSON bodies.
      {"not an object", agentState("[]"), {state + "body is not a JSON object"}},
      {"keys out of order", agentState(R"({"reason":"stop","on":false})"), {state + R"(keys out of order: "on" after "reason")"}},
      {"key twice", agentState(R"({"on":true,"on":true})"), {state + R"(key "on" sent more than once)"}},
      {"extra key", agentState(R"({"foo":1,"on":true})"), {state + R"(unexpected key "foo")"}},
      {"on as a number", agentState(R"({"on":1})"), {state + R"(key "on" is an integer, want true or false)"}},
      {"no on", agentState(R"({})"), {state + R"(missing key "on")"}},
      {"stop while on", agentState(R"({"on":true,"reason":"stop"})"), {state + R"(key "on" is true beside "reason", want false)"}},
      {"empty reason", agentState(R"({"on":false,"reason":""})"), {state + R"(key "reason" is empty)"}},
      {"minutes with a fraction", agentState(R"({"on":false,"pause_minutes":15.5})"),
       {state + R"(key "pause_minutes" is a number with a fraction, want an integer)"}},
      {"empty zone name", agentState(R"({"on":false,"pause_minutes":15,"tz":""})"),
       {state + R"(key "tz" is empty (leave it out instead))"}},
      {"timed pause with a reason", agentState(R"({"on":false,"pause_minutes":15,"reason":"x"})"),
       {state + R"(unexpected key "reason")"}},
      {"redeem, every field wrong", agentRedeem(badRedeem.dump()),
       {redeem + R"(missing key "device_name")", redeem + R"(key "api_key" is not 43 characters of unpadded URL-safe Base64)",
        redeem + R"(key "code" is empty)", redeem + R"(key "uuid" is not a lower-case version 4 UUID)"}},
      {"redeem, a number for a code", agentRedeem(R"({"api_key":")" + kKey + R"(","code":2345,"device_name":"PC","uuid":")" + kUuid + R"("})"),
       {redeem + R"(key "code" is an integer, want a string)"}},
  };
  // The vectors are compared whole, so an extra message, a missing one or another order fails the
  // row.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(contractBreaches(c.request), c.breaches);
  }
}

// Runs each text through both checks, so a form that one accepts is also shown to be refused by
// the other. A version 4 UUID has 4 as the first digit of its third group and 8, 9, a or b as the
// first of its fourth. A key of 32 bytes is 256 bits, which at 6 bits a character needs 43
// characters; the row with 42 is refused.
TEST(DevContract, Forms) {
  struct Case {
    const char* text;
    bool uuid;
    bool key;
  } cases[] = {
      {"0b7e4c1e-5a4f-4d3c-9a2b-1c2d3e4f5a6b", true, false},
      {"0b7e4c1e-5a4f-4d3c-ba2b-1c2d3e4f5a6b", true, false},
      {"0b7e4c1e-5a4f-3d3c-9a2b-1c2d3e4f5a6b", false, false},  // version 3
      {"0b7e4c1e-5a4f-4d3c-ca2b-1c2d3e4f5a6b", false, false},  // not the RFC 4122 variant
      {"0B7E4C1E-5A4F-4D3C-9A2B-1C2D3E4F5A6B", false, false},
      {"0b7e4c1e5a4f4d3c9a2b1c2d3e4f5a6b", false, false},
      {"{0b7e4c1e-5a4f-4d3c-9a2b-1c2d3e4f5a6}", false, false},
      {"0b7e4c1e-5a4f-4d3c-9a2b-1c2d3e4f5a6g", false, false},
      {"yMnKy8zNzs_Q0dLT1NXW19jZ2tvc3d7f4OHi4-Tl5uc", false, true},
      {"yMnKy8zNzs/Q0dLT1NXW19jZ2tvc3d7f4OHi4+Tl5uc", false, false},  // the standard alphabet
      {"yMnKy8zNzs_Q0dLT1NXW19jZ2tvc3d7f4OHi4-Tl5uc=", false, false},  // padded
      {"yMnKy8zNzs_Q0dLT1NXW19jZ2tvc3d7f4OHi4-Tl5u", false, false},
      {"", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(isUuidV4(c.text), c.uuid);
    EXPECT_EQ(isApiKey(c.text), c.key);
  }
}

TEST(DevContract, BreachesAreRecordedAndChangeNoAnswer) {
  FakeService f;
  f.addDevice("alice", kUuid, kKey);
  // The service works on the fixture's store, so the faults set further down reach it and the
  // breaches it records can be read back from there.
  Service s = f.service();
  // A looser form of a resume than the agent may send: answered as ever, and recorded.
  HttpRequest loose = replaced(agentState(R"({"on":true,"x":1})"), "Authorization", "bearer " + kKey);
  EXPECT_EQ(handleService(loose, s).response.status, 204);
  // A correct request between two loose ones must add nothing to the list checked below.
  EXPECT_EQ(handleService(agentDoH(), s).response.status, 200);
  // An injected status does not hide how the request was sent.
  f.store.setFaults(Faults{.apiStatus = 503});
  EXPECT_EQ(handleService(without(agentCall("GET", "/status"), "X-Vorel-Device"), s).response.status, 503);
  // Entries stay in the order the requests came in. Within one request the headers are reported
  // before the body, so the scheme stands ahead of key "x".
  EXPECT_EQ(f.store.breaches(), (std::vector<std::string>{
                                    R"(POST /v1/users/<uuid>/state: header Authorization: scheme "bearer", want "Bearer")",
                                    R"(POST /v1/users/<uuid>/state: unexpected key "x")",
                                    "GET /v1/users/<uuid>/status: missing header X-Vorel-Device",
                                }));
  // This request has none of the agent's headers, and its path alone keeps it out of the contract.
  EXPECT_TRUE(contractBreaches(request("GET", "/control/health")).empty()) << "only /v1/ is the agent's";
}

}  // namespace
}  // namespace vorel::devservice
