#include "app/state/strangers.hpp"

namespace qv {

std::size_t Strangers::FrameWeight::operator()(const Frame& f) const {
  const std::string* payload = f.payload ? f.payload->as_string() : nullptr;
  return 256 + f.mid.size() + (payload ? payload->size() : 0);
}

void Strangers::heard_locked(Stranger& st) {
  if (!st.place) return;
  order_.splice(order_.end(), order_, *st.place);
}

Strangers::Answer Strangers::frame(const std::string& account_id, const Frame& frame) {
  std::lock_guard lock(mutex_);
  auto it = strangers_.find(account_id);
  if (it != strangers_.end() && it->second.ikdh && !it->second.checking) {
    heard_locked(it->second);
    return {it->second.ikdh, false};
  }
  const bool start = it == strangers_.end();
  const std::size_t weight = WaitQueue::weight_of(frame);
  if (waiting_bytes_ + weight > kWaitBytes) return {};
  if (start ? checks_ >= kChecksMax : it->second.waiting.size() >= kWaitMax) return {};
  if (start) {
    it = strangers_.emplace(account_id, Stranger{}).first;
    it->second.checking = true;
    ++checks_;
  }
  waiting_bytes_ += weight;
  it->second.waiting.push(frame);
  return {std::nullopt, start};
}

bool Strangers::wait_behind_check(const std::string& account_id, const Frame& frame) {
  std::lock_guard lock(mutex_);
  auto it = strangers_.find(account_id);
  if (it == strangers_.end() || !it->second.checking) return false;
  const std::size_t weight = WaitQueue::weight_of(frame);
  if (it->second.waiting.size() >= kWaitMax || waiting_bytes_ + weight > kWaitBytes) return true;
  waiting_bytes_ += weight;
  it->second.waiting.push(frame);
  return true;
}

std::optional<Key32> Strangers::ikdh(const std::string& account_id) {
  std::lock_guard lock(mutex_);
  auto it = strangers_.find(account_id);
  return it == strangers_.end() ? std::nullopt : it->second.ikdh;
}

std::optional<std::string> Strangers::known(const std::string& account_id, const Key32& ikdh) {
  std::lock_guard lock(mutex_);
  Stranger& st = strangers_[account_id];
  st.ikdh = ikdh;
  if (st.place)
    heard_locked(st);
  else
    st.place = order_.insert(order_.end(), account_id);
  if (order_.size() <= kKnownMax) return std::nullopt;
  // Only one whose frames are not being handled goes; the oldest is nearly always such.
  for (auto o = order_.begin(); o != order_.end(); ++o) {
    auto gone = strangers_.find(*o);
    if (gone->second.checking) continue;
    std::string account = *o;
    order_.erase(o);
    strangers_.erase(gone);
    return account;
  }
  return std::nullopt;
}

void Strangers::heard(const std::string& account_id) {
  std::lock_guard lock(mutex_);
  if (auto it = strangers_.find(account_id); it != strangers_.end()) heard_locked(it->second);
}

void Strangers::forget(const std::string& account_id) {
  std::lock_guard lock(mutex_);
  auto it = strangers_.find(account_id);
  if (it == strangers_.end()) return;
  waiting_bytes_ -= it->second.waiting.weight();
  if (it->second.checking) --checks_;
  if (it->second.place) order_.erase(*it->second.place);
  strangers_.erase(it);
}

Strangers::Waiting Strangers::waiting() const {
  std::lock_guard lock(mutex_);
  Waiting w{0, waiting_bytes_};
  for (const auto& [account, st] : strangers_) w.frames += st.waiting.size();
  return w;
}

std::optional<Frame> Strangers::next(const std::string& account_id) {
  std::lock_guard lock(mutex_);
  auto it = strangers_.find(account_id);
  if (it == strangers_.end()) return std::nullopt;
  if (it->second.waiting.empty()) {
    if (it->second.checking) --checks_;
    it->second.checking = false;
    return std::nullopt;
  }
  Frame f = it->second.waiting.pop();
  waiting_bytes_ -= WaitQueue::weight_of(f);
  return f;
}

}  // namespace qv
