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

LocalBodyRead::LocalBodyRead(HeadParser&& head, size_t limit) : parser_(std::move(head)), limit_(limit) {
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

bool LocalBodyRead::took(const boost::beast::error_code& ec) {
  used_ = limit_ - parser_.get().body().size;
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
