// The one ordered road from the back end to the page: command answers and events from any
// thread, drained on the shell's main thread in batches.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>

#include "app/commands/events.hpp"
#include "app/commands/responder.hpp"
#include "core/json/value.hpp"

namespace qv::shell {

using PageAnswer = Answer;

// The shell's event sink: the back end's events and the answers share one queue.
class PageQueue : public EventSink {
 public:
  // `wake` is called, on the pushing thread, each time the queue turns from empty to holding
  // something; the shell answers it by scheduling `take_batch` on its main thread.
  void set_wake(std::function<void()> wake);

  // Never blocks on the page: both only append. One emitter's items keep their order, so an
  // event emitted before a command's answer reaches the page first.
  void emit(std::string name, json::Value payload) override;
  void answer(std::uint64_t call_id, PageAnswer answer);

  // Up to `max_bytes` of queued items (at least one) as one JSON array text, oldest first;
  // empty when nothing waits. A high rate of events thus costs the page one call per batch.
  std::string take_batch(std::size_t max_bytes = 1 << 20);
  bool empty() const;

 private:
  void push(std::string item);

  mutable std::mutex mutex_;
  std::deque<std::string> items_;
  std::function<void()> wake_;
};

}  // namespace qv::shell
