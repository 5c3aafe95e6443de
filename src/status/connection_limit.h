// How many connections the status service keeps open, and which one goes when a new one needs
// room. Any program on the computer may connect, and each open connection holds some of the
// agent's memory, so at most `most` are open at once. Past that, the connection that has been
// idle the longest (waiting for a request: its first, or the next on a kept-alive connection) is
// closed for the new one; a connection in the middle of a request is never cut. When every
// connection is in a request, the new one waits, and the listener with it, until one ends or goes
// idle.
//
// Shared by the accept loop and every connection, each on its own strand: everything is under one
// mutex. The callbacks it is given (a connection's close, the accept loop's wake) are called
// outside it, and must not wait.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>

namespace vorel {

class ConnectionLimit {
 public:
  using Id = uint64_t;

  // `wake` is called once after each makeRoom() that found no room, when there may be some.
  ConnectionLimit(size_t most, std::function<void()> wake);

  // For a connection just accepted, before it starts: true when there is room for it. Otherwise the
  // connection idle the longest, if any, is asked to close (one at a time), and the caller waits
  // for `wake` before asking again.
  bool makeRoom();
  // A connection starts, waiting for its first request. `close` ends it from any thread.
  Id opened(std::function<void()> close);
  // The connection has a request to serve. False when it was asked to close to make room: it
  // must end instead.
  bool busy(Id id);
  // The connection waits for its next request.
  void idle(Id id);
  void ended(Id id);

 private:
  struct Connection {
    std::function<void()> close;
    bool idle = true;
    bool closing = false;
    uint64_t idleSince = 0;  // in ticks
  };
  // The wake to call once the lock is released: the accept loop waits, and there may be room.
  std::function<void()> takeWake();

  const size_t most_;
  const std::function<void()> wake_;
  std::mutex mu_;
  std::map<Id, Connection> open_;
  Id next_ = 1;
  uint64_t tick_ = 0;
  bool closing_ = false;  // a connection was asked to close and has not ended yet
  bool waiting_ = false;  // the accept loop waits for room
};

}  // namespace vorel
