#include "app/node/outgoing_queue.hpp"

namespace qv {

void OutgoingQueue::set_limit(std::size_t limit) {
  std::lock_guard lock(mutex_);
  limit_ = limit;
}

OutgoingQueue::Push OutgoingQueue::push(std::string text) {
  std::lock_guard lock(mutex_);
  if (closed_) return Push::closed;
  if (queue_.weight() + text.size() > limit_) return Push::overflow;
  queue_.push(std::move(text));
  return Push::queued;
}

std::optional<std::string> OutgoingQueue::next(bool& wait) {
  std::lock_guard lock(mutex_);
  wait = false;
  if (closed_) return std::nullopt;
  if (!queue_.empty()) return queue_.pop();
  wait = !senders_gone_;
  return std::nullopt;
}

void OutgoingQueue::senders_gone() {
  std::lock_guard lock(mutex_);
  senders_gone_ = true;
}

void OutgoingQueue::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  queue_.clear();
}

}  // namespace qv
