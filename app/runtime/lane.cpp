/*
 * Hands posted work to a worker thread: post() and stop() change the queue and the flag under the
 * mutex and ring wake_, and run() drains the queue before it ends.
 */
#include "app/runtime/lane.hpp"

#include <cstdio>
#include <exception>

namespace qv {

// thread_ is the last member, so the mutex, queue and flag exist before run() touches them.
Lane::Lane() : thread_([this] { run(); }) {}

Lane::~Lane() {
  stop();
}

void Lane::post(LaneWork work) {
  {
    std::lock_guard lock(mutex_);
    if (!stopping_) queue_.push(std::move(work));
  }
  wake_.notify_one();
  // Refused work is released here, outside the lock: what it holds (a responder) may answer.
}

void Lane::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  // Work may call stop() on the lane's own thread, which cannot join itself.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void Lane::run() {
  for (;;) {
    LaneWork work;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;
      work = queue_.pop();
    }
    try {
      work();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "[cmd] direct command failed: %s\n", e.what());
    }
  }
}

}  // namespace qv
