// Who the node last told us is online, and the resend back-off of each: a contact that comes
// online gets its queued texts once, and a text the node refused ("E_OFFLINE") while the
// contact counts as online is tried again after a wait that grows.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace qv {

class Presence {
 public:
  // Records a presence notice or snapshot entry; true when the account has just come online.
  bool note(const std::string& account_id, bool online);
  // After an "E_OFFLINE" for a text to a contact that counts as online: how long to wait
  // before its queued texts are resent; none when it is not online or a resend is already due.
  // The wait doubles for kGrowingRetries tries after its last coming online, then stays at the
  // longest: a node that refuses for longer (the contact's queue full under a flood of others)
  // still gets the text once it has room, at one try per kLongestRetry.
  static constexpr int kGrowingRetries = 5;
  static constexpr std::chrono::milliseconds kFirstRetry{500};
  static constexpr std::chrono::milliseconds kLongestRetry =
      kFirstRetry * (1 << (kGrowingRetries - 1));
  std::optional<std::chrono::milliseconds> next_retry(const std::string& account_id);
  void retry_ran(const std::string& account_id);
  // A new connection: nobody is known to be online.
  void clear();

 private:
  struct Seen {
    bool online = false;
    int retries = 0;
    bool retry_due = false;
  };
  std::mutex mutex_;
  std::map<std::string, Seen> seen_;
};

}  // namespace qv
