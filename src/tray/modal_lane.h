// Steps that wait for a person (a message box that stays until it is closed), run one after another
// on a thread of their own so that whoever hands them over never waits: the tray's loop goes on
// polling and taking clicks while a box is open. Steps handed over while one runs wait their turn,
// in order.
//
// `run` may be called from any thread. The destructor takes no more steps and waits a moment for
// the one under way; a box still open then is left to the end of the process (its thread is let
// go), since nothing may wait on a person to close it.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

namespace vorel {

class ModalLane {
 public:
  explicit ModalLane(std::chrono::milliseconds exitWait = std::chrono::milliseconds(500));
  ~ModalLane();
  ModalLane(const ModalLane&) = delete;
  ModalLane& operator=(const ModalLane&) = delete;

  void run(std::function<void()> step);

  struct State;  // shared with the lane's thread

 private:
  std::shared_ptr<State> s_;
  std::chrono::milliseconds exitWait_;
};

}  // namespace vorel
