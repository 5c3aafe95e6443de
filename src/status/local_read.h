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
#include <cstdint>

#include "status/local_request.h"

namespace vorel {

// The most of a request's header that is read. Well above any browser's header for this host:
// Beast's 8 KiB default could refuse a browser that carries cookies other local programs set for
// 127.0.0.1.
inline constexpr uint32_t kLocalHeaderLimit = 65536;

// The most a connection's read buffer holds. Beast's read grows its buffer until what it parses is
// whole, and neither a chunk's size line (with its extensions) nor the trailer after the last
// chunk has a limit of its own: without this one, a line that never ends would be kept whole,
// however long. A header within its limit fits, and so do what a client sends ahead of its body and
// a chunk's line of any honest length.
inline constexpr size_t kLocalReadBufferLimit = kLocalHeaderLimit + kLongestBodyLimit + 4096;

// The fields of a parsed header that the admission reads. Views into `req`, which must outlive it.
LocalRequestHead localRequestHead(const boost::beast::http::request<boost::beast::http::empty_body>& req);

// One body as it is read: the parser that takes over from the header's and the bytes kept. The
// caller turns the loop, handing `parser()` to Beast's read_some (`http::read_some` or
// `http::async_read_some`, which stops once the parser has taken some of the input, the room given
// is full, the body ends or the input does) and its outcome to `took()`:
//
//   LocalBodyRead reader(std::move(head), limit);
//   while (reader.wantsMore()) {
//     size_t n = http::read_some(stream, buffer, reader.parser(), ec);
//     if (!reader.took(ec, n)) return std::nullopt;  // unreadable: dropped unanswered
//   }
//   return std::move(reader).body();
//
// A body sent in chunks may bring only so much framing (chunk sizes, their extensions, the
// trailer) with it: a client that sends framing instead of a body is refused like a bad chunk.
// Hence read_some: Beast's whole read returns only once the room is full, and a body sent a byte
// per chunk would have all its framing taken in before `took()` could count it.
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
  // The outcome of that read, which took `consumed` bytes of the input. False for a body the
  // parser refuses (a bad chunk, say) or one whose framing runs past its bound.
  bool took(const boost::beast::error_code& ec, size_t consumed);
  // What was read and how the body ended.
  LocalBody body() &&;

 private:
  BodyParser parser_;
  const size_t limit_;
  const size_t framingLimit_;
  size_t used_ = 0;
  size_t consumed_ = 0;  // of the input, body and framing
  LocalBody out_;
};

}  // namespace vorel
