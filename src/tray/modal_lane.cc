#include "tray/modal_lane.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace vorel {

// Shared with the lane's thread, which may outlive the lane when a step is still open at its end.
struct ModalLane::State {
  std::mutex mu;
  std::condition_variable changed;
  std::deque<std::function<void()>> steps;
  bool closing = false;
  bool running = false;  // the thread exists and has not ended
};

namespace {

void serve(std::shared_ptr<ModalLane::State> s) {
  std::unique_lock lock(s->mu);
  for (;;) {
    s->changed.wait(lock, [&] { return s->closing || !s->steps.empty(); });
    if (s->closing) break;
    std::function<void()> step = std::move(s->steps.front());
    s->steps.pop_front();
    lock.unlock();
    step();
    step = nullptr;  // whatever the step holds goes before the lane may be told it is done
    lock.lock();
  }
  s->running = false;
  s->changed.notify_all();
}

}  // namespace

ModalLane::ModalLane(std::chrono::milliseconds exitWait) : s_(std::make_shared<State>()), exitWait_(exitWait) {}

ModalLane::~ModalLane() {
  std::unique_lock lock(s_->mu);
  s_->closing = true;
  s_->steps.clear();
  s_->changed.notify_all();
  // Bounded: past it the thread ends by itself whenever its step returns, touching only the state.
  s_->changed.wait_for(lock, exitWait_, [&] { return !s_->running; });
}

void ModalLane::run(std::function<void()> step) {
  std::lock_guard lock(s_->mu);
  if (s_->closing) return;
  s_->steps.push_back(std::move(step));
  if (!s_->running) {
    s_->running = true;
    // Detached, so that a step left open at the end never holds the process back; the lane waits
    // for it through the state instead of a join.
    std::thread(serve, s_).detach();
  }
  s_->changed.notify_all();
}

}  // namespace vorel
