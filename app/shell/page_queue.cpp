#include "app/shell/page_queue.hpp"

namespace qv::shell {

namespace {

// What a newer event of the same kind makes stale: empty for an event that must go through.
std::string coalescing_key(const std::string& name, const json::Value& p) {
  auto part = [&](std::string_view field) { return p.get_string(field).value_or(""); };
  if (name == "evt://message") return "message\n" + part("account_id");
  if (name == "evt://typing") return "typing\n" + part("account_id");
  if (name == "evt://profile") return "profile\n" + part("account_id");
  if (name == "evt://conn") return "conn";
  if (name == "evt://presence")
    return p.find("snapshot_accounts") ? "presence" : "presence\n" + part("account_id");
  if (name == "evt://ack") return "ack\n" + part("mid");
  if (name == "evt://edit") return "edit\n" + part("mid");
  if (name == "evt://file") {
    // Only the running count of bytes sent; the end of a transfer always goes through.
    auto state = p.get_string("state");
    if (!state || *state == "progress") return "file\n" + part("mid");
  }
  return {};
}

}  // namespace

void PageQueue::set_wake(std::function<void()> wake) {
  std::lock_guard lock(mutex_);
  wake_ = std::move(wake);
}

void PageQueue::emit(std::string name, json::Value payload) {
  std::string key = payload.is_object() ? coalescing_key(name, payload) : std::string();
  const bool message = name == "evt://message";
  std::function<void()> wake;
  {
    std::lock_guard lock(mutex_);
    if (!key.empty() && bytes_ > coalesce_over_) {
      if (auto it = keyed_.find(key); it != keyed_.end()) {
        bytes_ -= it->second->text.size();
        items_.erase(it->second);
        keyed_.erase(it);
        if (message) payload.set("coalesced", true);
      }
    }
    std::string text =
        json::Value::object({{"event", std::move(name)}, {"payload", std::move(payload)}}).to_json();
    bytes_ += text.size();
    items_.push_back({std::move(text), key});
    if (!key.empty()) keyed_[key] = std::prev(items_.end());
    if (items_.size() == 1) wake = wake_;
  }
  if (wake) wake();
}

void PageQueue::answer(json::Value call_id, PageAnswer answer) {
  json::Value item = json::Value::object({{"id", std::move(call_id)}, {"ok", answer.ok()}});
  if (answer.ok())
    item.set("value", std::move(answer).value());
  else
    item.set("error", std::move(answer).error());
  push(item.to_json(), {});
}

void PageQueue::push(std::string item, std::string key) {
  std::function<void()> wake;
  {
    std::lock_guard lock(mutex_);
    bytes_ += item.size();
    items_.push_back({std::move(item), std::move(key)});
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
         (out.size() == 1 || out.size() + 1 + items_.front().text.size() + 1 <= max_bytes)) {
    Item& front = items_.front();
    if (out.size() > 1) out += ',';
    out += front.text;
    bytes_ -= front.text.size();
    if (!front.key.empty())
      if (auto it = keyed_.find(front.key); it != keyed_.end() && it->second == items_.begin())
        keyed_.erase(it);
    items_.pop_front();
  }
  out += ']';
  return out;
}

bool PageQueue::empty() const {
  std::lock_guard lock(mutex_);
  return items_.empty();
}

std::size_t PageQueue::queued_bytes() const {
  std::lock_guard lock(mutex_);
  return bytes_;
}

}  // namespace qv::shell
