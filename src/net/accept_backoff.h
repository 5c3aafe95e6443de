// What an accept loop does when the system cannot give it a connection for want of resources (the
// process's descriptor table is full, or socket buffers or memory ran out). The connection stays in
// the listener's queue, so the listener stays ready and an accept tried again at once fails again
// at once: a loop that retries straight away spins at full CPU for as long as the shortage lasts.
// It waits instead, 5 ms at first and twice as long at each failure after, up to a second; an
// accept that succeeds ends the shortage and the next one starts from 5 ms again.
//
// One per accept loop, used on the loop's strand only.
#pragma once

#include <algorithm>
#include <chrono>

#include "base/asio.h"

namespace vorel::net {

// A failed accept that says the system is short of something, not that the listener failed.
inline bool acceptOutOfResources(const boost::system::error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space || ec == asio::error::no_memory;
}

class AcceptBackoff {
 public:
  static constexpr std::chrono::milliseconds kFirstWait{5};
  static constexpr std::chrono::milliseconds kLongestWait{1000};

  // After a failed accept: how long to wait before the next one.
  std::chrono::milliseconds failed() {
    wait_ = wait_ == std::chrono::milliseconds(0) ? kFirstWait : std::min(wait_ * 2, kLongestWait);
    return wait_;
  }
  // Whether the last failure began a shortage (the first since an accept succeeded): the one to
  // log, so that a shortage that lasts says so once and not at every try.
  bool began() const { return wait_ == kFirstWait; }
  // After an accept that succeeded.
  void succeeded() { wait_ = std::chrono::milliseconds(0); }

 private:
  std::chrono::milliseconds wait_{0};
};

}  // namespace vorel::net
