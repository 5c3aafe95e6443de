#include <sys/mman.h>

#include <cstring>
#include <new>

#include "net/udp_batch.h"

namespace vorel::net {

namespace {
uint8_t* mapped(size_t bytes) {
  // Anonymous pages are resident only once written: the large buffers cost nothing until a long
  // datagram arrives.
  void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  return static_cast<uint8_t*>(p);
}
}  // namespace

UdpBatch::UdpBatch() : small_(mapped(kSlots * kSmallBytes)), large_(nullptr) {
  try {
    large_ = mapped(kSlots * kLargeBytes);
  } catch (...) {
    ::munmap(small_, kSlots * kSmallBytes);
    throw;
  }
  for (size_t i = 0; i < kSlots; ++i) iov_[i] = buffers(i);
}

UdpBatch::~UdpBatch() {
  ::munmap(small_, kSlots * kSmallBytes);
  ::munmap(large_, kSlots * kLargeBytes);
}

void UdpBatch::clear() {
  count_ = 0;
  out_.clear();
  replies_.clear();
  sent_ = 0;
  // A burst of long answers must not keep its buffer for good.
  if (out_.capacity() > 256 * 1024) std::vector<uint8_t>().swap(out_);
}

std::array<iovec, 2> UdpBatch::buffers(size_t i) const {
  return {iovec{small(i), kSmallBytes}, iovec{large(i), kLargeBytes}};
}

void UdpBatch::received(size_t i, size_t length, const sockaddr* from, socklen_t fromLength) {
  length_[i] = length;
  fromLength_[i] = std::min<socklen_t>(fromLength, sizeof from_[i]);
  std::memcpy(&from_[i], from, fromLength_[i]);
  count_ = std::max(count_, i + 1);
}

size_t UdpBatch::receive(int fd, int& error) {
  error = 0;
  if (count_ >= kSlots) return 0;
  const size_t room = kSlots - count_;
  for (size_t k = 0; k < room; ++k) {
    msghdr& h = headers_[k].msg_hdr;
    h = msghdr{};
    h.msg_name = &from_[count_ + k];
    h.msg_namelen = sizeof from_[count_ + k];
    h.msg_iov = iov_[count_ + k].data();
    h.msg_iovlen = iov_[count_ + k].size();
  }
  const int got = ::recvmmsg(fd, headers_.data(), static_cast<unsigned>(room), MSG_DONTWAIT, nullptr);
  if (got <= 0) {
    error = got < 0 ? errno : EAGAIN;
    return 0;
  }
  for (int k = 0; k < got; ++k) {
    length_[count_ + k] = headers_[k].msg_len;
    fromLength_[count_ + k] = headers_[k].msg_hdr.msg_namelen;
  }
  count_ += static_cast<size_t>(got);
  return static_cast<size_t>(got);
}

std::span<const uint8_t> UdpBatch::datagram(size_t i) {
  const size_t n = length_[i];
  if (n <= kSmallBytes) return {small(i), n};
  joined_.assign(small(i), small(i) + kSmallBytes);
  joined_.insert(joined_.end(), large(i), large(i) + (n - kSmallBytes));
  return joined_;
}

void UdpBatch::reply(size_t i, size_t at) { replies_.push_back(Reply{i, at, out_.size() - at}); }

std::span<const uint8_t> UdpBatch::replyBytes(size_t r) const {
  return {out_.data() + replies_[r].at, replies_[r].size};
}

size_t UdpBatch::send(int fd) {
  // The headers are made now, once every reply is in `out_`: it may have moved while they grew.
  const size_t from = sent_;
  const size_t n = replies_.size() - from;
  std::array<iovec, kSlots> iov;
  for (size_t k = 0; k < n; ++k) {
    const Reply& r = replies_[from + k];
    iov[k] = iovec{out_.data() + r.at, r.size};
    msghdr& h = headers_[k].msg_hdr;
    h = msghdr{};
    h.msg_name = &from_[r.slot];
    h.msg_namelen = fromLength_[r.slot];
    h.msg_iov = &iov[k];
    h.msg_iovlen = 1;
  }
  sent_ = from + sendAll(std::span<mmsghdr>(headers_.data(), n), [fd](mmsghdr* m, unsigned count) {
            return ::sendmmsg(fd, m, count, MSG_DONTWAIT);
          });
  return sent_;
}

}  // namespace vorel::net
