/*
 * Keeps one entry per online account, under one mutex; going offline erases the entry and its
 * back-off with it.
 */
#include "app/state/presence.hpp"

namespace qv {

bool Presence::note(const std::string& account_id, bool online) {
  std::lock_guard lock(mutex_);
  Seen& seen = seen_[account_id];
  const bool came = online && !seen.online;
  seen.online = online;
  if (came) seen.retries = 0;
  if (!online) seen_.erase(account_id);
  return came;
}

// The waits run 500, 1000, 2000 and 4000 ms, then 8000 ms each time. retry_due holds back a second
// wait until retry_ran or an offline notice clears it, so the caller must report each resend.
std::optional<std::chrono::milliseconds> Presence::next_retry(const std::string& account_id) {
  std::lock_guard lock(mutex_);
  auto it = seen_.find(account_id);
  if (it == seen_.end() || !it->second.online || it->second.retry_due) return std::nullopt;
  it->second.retry_due = true;
  if (it->second.retries >= kGrowingRetries - 1) return kLongestRetry;
  return kFirstRetry * (1 << it->second.retries++);
}

void Presence::retry_ran(const std::string& account_id) {
  std::lock_guard lock(mutex_);
  if (auto it = seen_.find(account_id); it != seen_.end()) it->second.retry_due = false;
}

void Presence::clear() {
  std::lock_guard lock(mutex_);
  seen_.clear();
}

}  // namespace qv
