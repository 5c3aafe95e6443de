// Test doubles for the local status service: a scripted agent, and a raw HTTP/1.1 client that
// sends requests exactly as written (a missing Host, a body cut short) and reads one answer.
#pragma once

#include "base/asio.h"
// Beast after Asio's own header, which brings <utility> in first as GCC 12 needs.
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <fmt/format.h>

#include <chrono>
#include <exception>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/oneshot.h"
#include "status/local_agent.h"

namespace vorel {

// A refusal's JSON body as the agent writes it.
inline std::string refusal(std::string_view reason, std::string_view message) {
  return fmt::format(R"({{"error":"{}","message":"{}"}})"
                     "\n",
                     reason, message);
}

// Outcomes built by functions: GCC 12 warns falsely of uninitialised members when a table of cases
// holds them as designated initialisers.
inline PauseOutcome done(bool paused, bool reported, int64_t until = 0) {
  return PauseOutcome{.paused = paused, .reported = reported, .until = until};
}
inline PauseOutcome failed(Error err) { return PauseOutcome{.error = std::move(err)}; }

inline const std::string kPauseBadJSON =
    refusal("bad_json", R"(body must be {\"minutes\": 15} or {\"minutes\": 60})");
inline const std::string kPairBadJSON = refusal("bad_json", R"(body must be {\"code\": \"XXXX-XXXX\"})");

// An agent that answers as its script says and records each action it was asked for.
class FakeAgent : public LocalAgent {
 public:
  struct Script {
    Status status;
    PairResult pair;
    Error pairError;
    PauseOutcome pause, resume;
    Error repair;
    OneShot* holdPair = nullptr;  // Pair waits for it, after releasing pairEntered
  };
  // The server's threads read the script: it changes under the lock.
  template <typename F>
  void script(F change) {
    std::lock_guard lock(mu_);
    change(script_);
  }
  // The actions asked for since the last call.
  std::vector<std::string> takeCalls() {
    std::lock_guard lock(mu_);
    return std::exchange(calls_, {});
  }

  Status status() override { return read().status; }
  asio::awaitable<Result<PairResult>> Pair(std::string code, std::string server, std::string adminToken) override {
    record(adminToken.empty() ? fmt::format("Pair({}, {})", code, server)
                              : fmt::format("Pair({}, {}, admin {})", code, server, adminToken));
    if (OneShot* hold = read().holdPair) {
      pairEntered.release();
      co_await hold->asyncWait(asio::as_tuple(asio::use_awaitable));
    }
    Script s = read();
    if (s.pairError) co_return s.pairError;
    co_return s.pair;
  }
  asio::awaitable<PauseOutcome> Pause(int minutes) override {
    record(fmt::format("Pause({})", minutes));
    co_return read().pause;
  }
  asio::awaitable<PauseOutcome> Resume() override {
    record("Resume()");
    co_return read().resume;
  }
  asio::awaitable<Error> Repair(std::shared_ptr<OneShot>) override {
    record("Repair()");
    co_return read().repair;
  }

  OneShot pairEntered;

 private:
  Script read() {
    std::lock_guard lock(mu_);
    return script_;
  }
  void record(std::string call) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(call));
  }

  std::mutex mu_;
  Script script_;
  std::vector<std::string> calls_;
};

struct RawReply {
  unsigned status = 0;
  boost::beast::http::fields headers;
  std::string body;
  std::string header(std::string_view name) const {
    auto it = headers.find(name);
    return it == headers.end() ? "" : std::string(it->value());
  }
};

// Runs `task` on `io`, which the fixture's threads turn, and waits for its value.
template <typename T>
T runOn(asio::io_context& io, asio::awaitable<T> task) {
  auto out = std::make_shared<std::promise<T>>();
  auto done = out->get_future();
  asio::co_spawn(
      io,
      [out, t = std::move(task)]() mutable -> asio::awaitable<void> {
        if constexpr (std::is_void_v<T>) {
          co_await std::move(t);
          out->set_value();
        } else {
          out->set_value(co_await std::move(t));
        }
      },
      [out](std::exception_ptr e) {
        if (e) out->set_exception(e);
      });
  return done.get();
}

// One client connection, driven from the test thread; every step is bounded by kClientWait.
class RawClient {
 public:
  static constexpr std::chrono::seconds kClientWait{5};

  RawClient(asio::io_context& io, uint16_t port) : io_(io), stream_(io) { runOn(io_, connect(port)); }
  // Sends `raw` as it is and reads one answer (without a body for a HEAD).
  RawReply send(std::string raw, bool head = false) { return runOn(io_, exchange(std::move(raw), head)); }
  // Sends `raw`, ends the sending side as a client that gives up part way does, and reads one answer.
  RawReply sendThenEnd(std::string raw) { return runOn(io_, exchange(std::move(raw), false, true)); }
  // Sends `raw` and reads nothing.
  void write(std::string raw) { runOn(io_, writeOnly(std::move(raw))); }
  // Sends `raw` and tells how that went: a server that closed with bytes unread resets the
  // connection, and the writes after that fail.
  boost::system::error_code tryWrite(std::string raw) { return runOn(io_, writeOutcome(std::move(raw))); }
  // Reads one answer to what was sent before.
  RawReply read() { return runOn(io_, readAnswer(false)); }
  // True when the server ends the connection (rather than send anything or let 5 s pass).
  bool closedByServer() { return runOn(io_, readEnd()); }

 private:
  asio::awaitable<void> connect(uint16_t port) {
    stream_.expires_after(kClientWait);
    co_await stream_.async_connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port),
                                   asio::use_awaitable);
  }
  asio::awaitable<RawReply> exchange(std::string raw, bool head, bool end = false) {
    co_await writeOnly(std::move(raw));
    if (end) stream_.socket().shutdown(asio::ip::tcp::socket::shutdown_send);
    co_return co_await readAnswer(head);
  }
  asio::awaitable<RawReply> readAnswer(bool head) {
    stream_.expires_after(kClientWait);
    boost::beast::http::response_parser<boost::beast::http::string_body> parser;
    parser.skip(head);
    co_await boost::beast::http::async_read(stream_, buffer_, parser, asio::use_awaitable);
    RawReply r;
    r.status = parser.get().result_int();
    r.headers = parser.get().base();
    r.body = parser.get().body();
    co_return r;
  }
  asio::awaitable<void> writeOnly(std::string raw) {
    stream_.expires_after(kClientWait);
    co_await asio::async_write(stream_, asio::buffer(raw), asio::use_awaitable);
  }
  asio::awaitable<boost::system::error_code> writeOutcome(std::string raw) {
    stream_.expires_after(kClientWait);
    auto [ec, n] = co_await asio::async_write(stream_, asio::buffer(raw), asio::as_tuple(asio::use_awaitable));
    co_return ec;
  }
  asio::awaitable<bool> readEnd() {
    stream_.expires_after(kClientWait);
    char byte;
    auto [ec, n] = co_await stream_.async_read_some(asio::buffer(&byte, 1), asio::as_tuple(asio::use_awaitable));
    co_return ec == asio::error::eof || ec == asio::error::connection_reset;
  }

  asio::io_context& io_;
  boost::beast::tcp_stream stream_;
  boost::beast::flat_buffer buffer_;
};

}  // namespace vorel
