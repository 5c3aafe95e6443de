// The one way through which the agent changes system DNS (pointing it here from a pairing, a
// Reconnect or the drift monitor). A stop closes the gate before it hands DNS back and waits for
// the changes under way to end: a change that ran beside the hand-back could leave the adapters
// naming 127.0.0.1 with no agent behind it. Thread-safe; the passes may end on any thread, and
// each must end before the gate is freed.
#pragma once

#include <memory>
#include <mutex>

#include "base/oneshot.h"

namespace vorel {

class DnsChangeGate {
 public:
  // Held for the length of one change; empty once the gate is closed, and then the change is not
  // made at all.
  using Pass = std::shared_ptr<void>;
  Pass enter();
  // Closes the gate for good. The signal is released once no pass is out (at once if none is).
  std::shared_ptr<OneShot> close();

 private:
  void leave();

  std::mutex mu_;
  int out_ = 0;
  bool closed_ = false;
  std::shared_ptr<OneShot> drained_ = std::make_shared<OneShot>();
};

}  // namespace vorel
