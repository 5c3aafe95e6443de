// What the local status service's connection reads of a request, apart from where the bytes come
// from: the status server reads from its socket, the fuzz target (fuzz/local_request_fuzz.cc) from
// its input. Both therefore judge a request alike: the header's fields the admission decides on,
// where the body is cut at the action's limit, and whether it ended, went on past the limit or was
// cut off by the client.
#pragma once

#include "base/asio.h"
// Beast after Asio's own header, which brings <utility> in first as GCC 12 needs.
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <cstddef>

#include "status/local_request.h"

namespace vorel {

// The fields of a parsed header that the admission reads. Views into `req`, which must outlive it.
LocalRequestHead localRequestHead(const boost::beast::http::request<boost::beast::http::empty_body>& req);

// One body as it is read: the parser that takes over from the header's and the bytes kept. The
// caller turns the loop, handing `parser()` to Beast's read (`http::read` or `http::async_read`,
// which stops when the room given is full, the body ends or the input does) and its outcome to
// `took()`:
//
//   LocalBodyRead reader(std::move(head), limit);
//   while (reader.wantsMore()) {
//     http::read(stream, buffer, reader.parser(), ec);
//     if (!reader.took(ec)) return std::nullopt;  // unreadable: dropped unanswered
//   }
//   return std::move(reader).body();
//
// Used by one connection at a time, which owns it.
class LocalBodyRead {
 public:
  using HeadParser = boost::beast::http::request_parser<boost::beast::http::empty_body>;
  using BodyParser = boost::beast::http::request_parser<boost::beast::http::buffer_body>;

  // `head` has read the request's header; `limit` (above 0) is the most of the body kept.
  LocalBodyRead(HeadParser&& head, size_t limit);

  // True until the body has ended, filled the limit or been cut off.
  bool wantsMore() const;
  // The parser for the next read, its body pointed at the room left below the limit.
  BodyParser& parser();
  // The outcome of that read. False for a body the parser refuses (a bad chunk, say).
  bool took(const boost::beast::error_code& ec);
  // What was read and how the body ended.
  LocalBody body() &&;

 private:
  BodyParser parser_;
  const size_t limit_;
  size_t used_ = 0;
  LocalBody out_;
};

}  // namespace vorel
