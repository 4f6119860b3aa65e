// The one ordered road from the back end to the page: command answers and events from any
// thread, drained on the shell's main thread in batches.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <unordered_map>

#include "app/runtime/events.hpp"
#include "app/runtime/responder.hpp"
#include "core/json/value.hpp"

namespace qv::shell {

using PageAnswer = Answer;

// The shell's event sink: the back end's events and the answers share one queue.
//
// While the page keeps up, every item waits its turn. When more than `coalesce_over` bytes
// wait (the page is slower than a flood), an event that only repeats what a newer one says
// replaces its queued predecessor instead of waiting behind it: the newest typing notice,
// presence, profile or connection state of an account, the newest tick or edit of a message,
// the newest progress of a transfer. Queued "evt://message" events of one account collapse
// into the newest, marked "coalesced": true, so that the page knows it missed some and loads
// the conversation again. Answers and the ends of transfers are never dropped or merged.
class PageQueue : public EventSink {
 public:
  static constexpr std::size_t kDefaultCoalesceOver = std::size_t(4) << 20;

  explicit PageQueue(std::size_t coalesce_over = kDefaultCoalesceOver)
      : coalesce_over_(coalesce_over) {}

  // `wake` is called, on the pushing thread, each time the queue turns from empty to holding
  // something; the shell answers it by scheduling `take_batch` on its main thread.
  void set_wake(std::function<void()> wake);

  // Never blocks on the page: both only append. One emitter's items keep their order, so an
  // event emitted before a command's answer reaches the page first (a coalesced event takes
  // the place of the newest of its kind).
  void emit(std::string name, json::Value payload) override;
  // `call_id` is the page's own id of the call, a number or a text, given back as it came.
  void answer(json::Value call_id, PageAnswer answer);

  // Up to `max_bytes` of queued items (at least one) as one JSON array text, oldest first;
  // empty when nothing waits. A high rate of events thus costs the page one call per batch.
  std::string take_batch(std::size_t max_bytes = 1 << 20);
  bool empty() const;
  // Bytes of item text now waiting.
  std::size_t queued_bytes() const;

 private:
  struct Item {
    std::string text;
    std::string key;  // empty: never coalesced
  };
  void push(std::string item, std::string key);

  const std::size_t coalesce_over_;
  mutable std::mutex mutex_;
  std::list<Item> items_;
  std::unordered_map<std::string, std::list<Item>::iterator> keyed_;
  std::size_t bytes_ = 0;
  std::function<void()> wake_;
};

}  // namespace qv::shell
