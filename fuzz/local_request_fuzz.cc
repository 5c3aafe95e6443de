// Fuzzes a request to the local status service on 127.0.0.1:8453 as its connection code reads it:
// the header through Beast's request parser with the server's limits, the admission (Host
// allow-list, route, guard header), then the admitted body, read only up to the action's limit,
// and its decoding. Nothing reaches the agent. A request may only be admitted with one allowed
// Host, a POST only with the guard header; a decoded body must decode the same from the body a
// client would send for it.
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "fuzz_check.h"
#include "status/local_read.h"
#include "status/local_request.h"

namespace {

using namespace vorel;
using fuzz::require;
namespace beast = boost::beast;
namespace http = beast::http;

const HostSet& allowed() {
  static const HostSet hosts = allowedHosts(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 8453));
  return hosts;
}

// The connection once the input is spent: all of it is in the buffer already, so a read for more
// finds the end, as from a client that closed.
struct SpentInput {
  template <class Buffers>
  size_t read_some(const Buffers&, beast::error_code& ec) {
    ec = asio::error::eof;
    return 0;
  }
  template <class Buffers>
  size_t read_some(const Buffers&) {
    throw beast::system_error(asio::error::eof);
  }
};

// What the server reads of the body (StatusServer::readBody, with the input in place of the
// socket): at most `limit` bytes, and whether the body ended there, went on past the limit, or was
// cut off where the input ends. Nothing for a body the parser refuses: the server then drops the
// connection unanswered.
std::optional<LocalBody> readBody(beast::flat_buffer& buffer, http::request_parser<http::empty_body>& head,
                                  size_t limit) {
  SpentInput input;
  LocalBodyRead reader(std::move(head), limit);
  while (reader.wantsMore()) {
    beast::error_code ec;
    const size_t n = http::read_some(input, buffer, reader.parser(), ec);
    if (!reader.took(ec, n)) return std::nullopt;
  }
  return std::move(reader).body();
}

void checkPair(const LocalBody& body) {
  std::optional<PairRequest> pair = decodePairBody(body);
  if (!pair) return;
  require(body.end != LocalBody::End::kCutOff);
  // What LocalClient sends for it.
  nlohmann::json sent = {{"code", pair->code}, {"server", pair->server}};
  std::optional<PairRequest> again = decodePairBody(LocalBody{.text = sent.dump() + " trailing"});
  require(again && again->code == pair->code && again->server == pair->server);
}

void checkPause(const LocalBody& body) {
  std::optional<int> minutes = decodePauseBody(body);
  if (!minutes) return;
  require(body.end == LocalBody::End::kWhole);
  require(*minutes == 0 || *minutes == 15 || *minutes == 60);
  std::optional<int> again = decodePauseBody(LocalBody{.text = nlohmann::json{{"minutes", *minutes}}.dump()});
  require(again == minutes);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  beast::flat_buffer buffer;
  if (size > 0) {  // libFuzzer's empty input comes as a null pointer
    auto in = buffer.prepare(size);
    std::memcpy(in.data(), data, size);
    buffer.commit(size);
  }

  http::request_parser<http::empty_body> head;
  head.header_limit(kLocalHeaderLimit);
  head.body_limit(boost::none);
  beast::error_code ec;
  const size_t n = head.put(buffer.data(), ec);
  buffer.consume(n);
  if (ec || !head.is_header_done()) return 0;

  const LocalRequestHead request = localRequestHead(head.get());
  auto admitted = admit(request, allowed());
  if (const LocalAnswer* refused = std::get_if<LocalAnswer>(&admitted)) {
    require(refused->status >= 400 && refused->status < 500);
    return 0;
  }
  const Admission& go = std::get<Admission>(admitted);
  require(request.hosts.size() == 1 && allowed().contains(request.hosts.front()));
  const bool post = request.method == "POST";
  require(!post || !request.guard.empty());
  require((go.bodyLimit > 0) == (go.action == LocalAction::kPair || go.action == LocalAction::kPause));
  if (go.bodyLimit == 0) return 0;
  require(post);
  const std::optional<LocalBody> body = readBody(buffer, head, go.bodyLimit);
  if (!body) return 0;
  require(body->text.size() <= go.bodyLimit);
  if (go.action == LocalAction::kPair) checkPair(*body);
  if (go.action == LocalAction::kPause) checkPause(*body);
  return 0;
}
