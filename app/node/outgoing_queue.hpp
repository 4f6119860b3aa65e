// The texts waiting to go out on one node connection, bounded in bytes, taken by its writer.
#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>

#include "app/runtime/fifo.hpp"

namespace qv {

class OutgoingQueue {
 public:
  enum class Push { queued, closed, overflow };

  explicit OutgoingQueue(std::size_t limit) : limit_(limit) {}
  void set_limit(std::size_t limit);

  // Queues `text` unless the queue is closed or the text would take it past its limit; the
  // queue is left as it was either way.
  Push push(std::string text);
  // The writer's side: the next text, or nothing. Sets `wait` when nothing is there for now
  // and more may come; nothing without `wait` tells the writer to end.
  std::optional<std::string> next(bool& wait);
  // Every sender is gone: once what is queued is taken, the writer ends.
  void senders_gone();
  // Drops what is queued; later pushes fail.
  void close();

 private:
  struct Bytes {
    std::size_t operator()(const std::string& text) const { return text.size(); }
  };
  std::mutex mutex_;
  Fifo<std::string, Bytes> queue_;
  std::size_t limit_;
  bool closed_ = false;
  bool senders_gone_ = false;
};

}  // namespace qv
