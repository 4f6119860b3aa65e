#include "app/shell/page_queue.hpp"

namespace qv::shell {

void PageQueue::set_wake(std::function<void()> wake) {
  std::lock_guard lock(mutex_);
  wake_ = std::move(wake);
}

void PageQueue::emit(std::string name, json::Value payload) {
  push(json::Value::object({{"event", std::move(name)}, {"payload", std::move(payload)}})
           .to_json());
}

void PageQueue::answer(std::uint64_t call_id, PageAnswer answer) {
  json::Value item = json::Value::object({{"id", call_id}, {"ok", answer.ok()}});
  if (answer.ok())
    item.set("value", std::move(answer).value());
  else
    item.set("error", std::move(answer).error());
  push(item.to_json());
}

void PageQueue::push(std::string item) {
  std::function<void()> wake;
  {
    std::lock_guard lock(mutex_);
    items_.push_back(std::move(item));
    if (items_.size() == 1) wake = wake_;
  }
  if (wake) wake();
}

std::string PageQueue::take_batch(std::size_t max_bytes) {
  std::lock_guard lock(mutex_);
  if (items_.empty()) return {};
  std::string out = "[";
  // Counts the separator and the closing bracket, so a batch never exceeds max_bytes unless
  // its one item alone does.
  while (!items_.empty() &&
         (out.size() == 1 || out.size() + 1 + items_.front().size() + 1 <= max_bytes)) {
    if (out.size() > 1) out += ',';
    out += items_.front();
    items_.pop_front();
  }
  out += ']';
  return out;
}

bool PageQueue::empty() const {
  std::lock_guard lock(mutex_);
  return items_.empty();
}

}  // namespace qv::shell
