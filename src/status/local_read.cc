#include "status/local_read.h"

#include <boost/beast/http/error.hpp>
#include <utility>

namespace vorel {

namespace http = boost::beast::http;

LocalRequestHead localRequestHead(const http::request<http::empty_body>& req) {
  LocalRequestHead head{
      .method = req.method_string(), .target = req.target(), .guard = req["X-Vorel-Local"], .admin = req["X-Vorel-Admin"]};
  for (auto [at, end] = req.equal_range(http::field::host); at != end; ++at) head.hosts.push_back(at->value());
  return head;
}

namespace {

// Framing allowed for a body of `limit` bytes. Sent a byte per chunk, each byte of it comes with a
// size line and the line end after it, five bytes in all; the rest is room for the last chunk, a
// short trailer and leading zeros. Extensions have no use here and get only that room.
size_t framingLimit(size_t limit) { return 5 * limit + 512; }

}  // namespace

LocalBodyRead::LocalBodyRead(HeadParser&& head, size_t limit)
    : parser_(std::move(head)), limit_(limit), framingLimit_(framingLimit(limit)) {
  // The admission's limit is the only one: the body is read into a buffer of exactly `limit`
  // bytes, and the parser stops when it is full.
  parser_.body_limit(boost::none);
  out_.text.resize(limit);
}

bool LocalBodyRead::wantsMore() const {
  return out_.end != LocalBody::End::kCutOff && !parser_.is_done() && used_ < limit_;
}

LocalBodyRead::BodyParser& LocalBodyRead::parser() {
  auto& into = parser_.get().body();
  into.data = out_.text.data() + used_;
  into.size = limit_ - used_;
  return parser_;
}

bool LocalBodyRead::took(const boost::beast::error_code& ec, size_t consumed) {
  used_ = limit_ - parser_.get().body().size;
  consumed_ += consumed;
  // What the parser took and did not put in the body was framing.
  if (consumed_ - used_ > framingLimit_) return false;
  if (!ec || ec == http::error::need_buffer) return true;  // the room is full, or the body ended
  if (ec == http::error::partial_message) {
    // The client stopped sending part way: it is still answered, and the answer says why.
    out_.end = LocalBody::End::kCutOff;
    return true;
  }
  return false;
}

LocalBody LocalBodyRead::body() && {
  out_.text.resize(used_);
  if (out_.end == LocalBody::End::kWhole && !parser_.is_done()) out_.end = LocalBody::End::kPastLimit;
  return std::move(out_);
}

}  // namespace vorel
