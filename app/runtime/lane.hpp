// One thread that runs posted work one item after another, in the order posted.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "app/runtime/fifo.hpp"

namespace qv {

// A move-only piece of work (it may own a responder).
class LaneWork {
 public:
  LaneWork() = default;
  template <class F>
  LaneWork(F f) : impl_(std::make_unique<Impl<F>>(std::move(f))) {}
  explicit operator bool() const { return impl_ != nullptr; }
  void operator()() { impl_->run(); }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual void run() = 0;
  };
  template <class F>
  struct Impl : Base {
    explicit Impl(F f) : f(std::move(f)) {}
    void run() override { f(); }
    F f;
  };
  std::unique_ptr<Base> impl_;
};

class Lane {
 public:
  Lane();
  Lane(const Lane&) = delete;
  Lane& operator=(const Lane&) = delete;
  // Runs what is already posted, then joins the thread.
  ~Lane();

  // Never waits for the work itself. Work posted after stop() is released without running.
  void post(LaneWork work);
  // Lets the queued work finish and ends the thread.
  void stop();

 private:
  void run();

  std::mutex mutex_;
  std::condition_variable wake_;
  Fifo<LaneWork> queue_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace qv
