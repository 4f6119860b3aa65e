// The message flow's runtime parts that live as long as a Context: the coalesced saves of the
// store and the way to the current node connection.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "app/node/node_link.hpp"
#include "app/state/app.hpp"
#include "app/state/relay_slot.hpp"
#include "app/state/store_saver.hpp"
#include "core/bytes.hpp"
#include "core/json/value.hpp"
#include "core/protocol/frame.hpp"

namespace qv {

class Flow {
 public:
  explicit Flow(App& app) : saver_(app), source_([&app] { return relay_slot_link(app); }) {}

  StoreSaver& saver() { return saver_; }

  // The current node connection; null when there is none.
  NodeLinkPtr link() const {
    std::lock_guard lock(mutex_);
    return source_ ? source_() : nullptr;
  }
  // Where link() finds the connection (the `relay` slot, or a test's fake connection).
  void set_link_source(std::function<NodeLinkPtr()> source) {
    std::lock_guard lock(mutex_);
    source_ = std::move(source);
  }

  // The file transfer's handler of incoming "rtc.signal" bodies (sender's account id, body);
  // called on the node connection's reader with no lock held. Absent: signals are only
  // acknowledged.
  using RtcSignalHandler = std::function<void(const std::string&, const json::Value&)>;
  void set_rtc_signal_handler(RtcSignalHandler h) {
    std::lock_guard lock(mutex_);
    rtc_ = std::move(h);
  }
  RtcSignalHandler rtc_signal_handler() const {
    std::lock_guard lock(mutex_);
    return rtc_;
  }

  // Who was last heard of as online (presence notices and snapshots). True when the account
  // has just come online: its queued texts are then resent once.
  bool note_presence(const std::string& account_id, bool online) {
    std::lock_guard lock(mutex_);
    Seen& seen = seen_[account_id];
    const bool came = online && !seen.online;
    seen.online = online;
    if (came) seen.retries = 0;
    if (!online) seen_.erase(account_id);
    return came;
  }
  // After an "E_OFFLINE" for a text to a contact that counts as online: how long to wait
  // before its queued texts are resent; none when it is not online or a resend is already due.
  // The wait doubles for kGrowingRetries tries after its last coming online, then stays at the
  // longest: a node that refuses for longer (the contact's queue full under a flood of others)
  // still gets the text once it has room, at one try per kLongestRetry.
  static constexpr int kGrowingRetries = 5;
  static constexpr std::chrono::milliseconds kFirstRetry{500};
  static constexpr std::chrono::milliseconds kLongestRetry = kFirstRetry * (1 << (kGrowingRetries - 1));
  std::optional<std::chrono::milliseconds> next_retry(const std::string& account_id) {
    std::lock_guard lock(mutex_);
    auto it = seen_.find(account_id);
    if (it == seen_.end() || !it->second.online || it->second.retry_due) return std::nullopt;
    it->second.retry_due = true;
    if (it->second.retries >= kGrowingRetries - 1) return kLongestRetry;
    return kFirstRetry * (1 << it->second.retries++);
  }
  void retry_ran(const std::string& account_id) {
    std::lock_guard lock(mutex_);
    if (auto it = seen_.find(account_id); it != seen_.end()) it->second.retry_due = false;
  }

  // The one-time-prekey top-up in flight: begin_top_up is false while another batch waits
  // for the node's answer (its ack or err names the batch's mid).
  bool begin_top_up(const std::string& mid) {
    std::lock_guard lock(mutex_);
    if (!top_up_.empty()) return false;
    top_up_ = mid;
    return true;
  }
  void top_up_answered(const std::string& mid) {
    std::lock_guard lock(mutex_);
    if (top_up_ == mid) top_up_.clear();
  }
  // A new connection starts with no batch in flight and nobody known to be online.
  void connection_changed() {
    std::lock_guard lock(mutex_);
    top_up_.clear();
    seen_.clear();
  }

  // Accounts that are not contacts: the identity key their bundle on the node gave, and the
  // frames that wait while it is asked for. stranger_frame gives the key when it is known and
  // nothing is waiting; else it queues the frame and says whether the caller starts the check.
  // What waits is bounded per account, in bytes over all accounts and in accounts checked at
  // once; a frame past a bound is dropped unacknowledged, and the node delivers it again.
  static constexpr std::size_t kStrangerWaitMax = 64;
  static constexpr std::size_t kStrangerWaitBytes = std::size_t{4} << 20;
  static constexpr std::size_t kStrangerChecksMax = 64;
  // Strangers whose key (and so whose session) is known at once; past it the one heard from
  // longest ago is forgotten, and its caller drops what the stranger left.
  static constexpr std::size_t kStrangersKnownMax = 1000;
  struct StrangerAnswer {
    std::optional<Key32> ikdh;
    bool start = false;
  };
  StrangerAnswer stranger_frame(const std::string& account_id, const Frame& frame) {
    std::lock_guard lock(mutex_);
    auto it = strangers_.find(account_id);
    if (it != strangers_.end() && it->second.ikdh && !it->second.checking) {
      heard_locked(it->second);
      return {it->second.ikdh, false};
    }
    const bool start = it == strangers_.end();
    const std::size_t weight = frame_weight(frame);
    if (waiting_bytes_ + weight > kStrangerWaitBytes) return {};
    if (start ? checks_ >= kStrangerChecksMax : it->second.waiting.size() >= kStrangerWaitMax)
      return {};
    if (start) {
      it = strangers_.emplace(account_id, Stranger{}).first;
      it->second.checking = true;
      ++checks_;
    }
    it->second.waiting.push_back(frame);
    waiting_bytes_ += weight;
    return {std::nullopt, start};
  }
  // While frames of the account wait for a check, any other frame of it (a regular envelope,
  // or any frame once it is a contact) waits behind them, so that none overtakes the first
  // envelope that the check holds; true when the frame was queued (or dropped past the bound).
  bool wait_behind_check(const std::string& account_id, const Frame& frame) {
    std::lock_guard lock(mutex_);
    auto it = strangers_.find(account_id);
    if (it == strangers_.end() || !it->second.checking) return false;
    const std::size_t weight = frame_weight(frame);
    if (it->second.waiting.size() >= kStrangerWaitMax ||
        waiting_bytes_ + weight > kStrangerWaitBytes)
      return true;
    it->second.waiting.push_back(frame);
    waiting_bytes_ += weight;
    return true;
  }
  std::optional<Key32> stranger_ikdh(const std::string& account_id) {
    std::lock_guard lock(mutex_);
    auto it = strangers_.find(account_id);
    return it == strangers_.end() ? std::nullopt : it->second.ikdh;
  }
  // Records the checked key; gives the stranger forgotten to keep within kStrangersKnownMax.
  std::optional<std::string> stranger_known(const std::string& account_id, const Key32& ikdh) {
    std::lock_guard lock(mutex_);
    Stranger& st = strangers_[account_id];
    st.ikdh = ikdh;
    if (st.place)
      heard_locked(st);
    else
      st.place = order_.insert(order_.end(), account_id);
    if (order_.size() <= kStrangersKnownMax) return std::nullopt;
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
  // The stranger was heard from (a text): it is the last to be forgotten.
  void stranger_heard(const std::string& account_id) {
    std::lock_guard lock(mutex_);
    if (auto it = strangers_.find(account_id); it != strangers_.end()) heard_locked(it->second);
  }
  // The check failed, the stranger was dropped or became a contact: its frames go unanswered.
  void stranger_forget(const std::string& account_id) {
    std::lock_guard lock(mutex_);
    auto it = strangers_.find(account_id);
    if (it == strangers_.end()) return;
    for (const Frame& f : it->second.waiting) waiting_bytes_ -= frame_weight(f);
    if (it->second.checking) --checks_;
    if (it->second.place) order_.erase(*it->second.place);
    strangers_.erase(it);
  }
  void stranger_failed(const std::string& account_id) { stranger_forget(account_id); }
  // What waits for key checks now, over all strangers.
  struct StrangerWait {
    std::size_t frames = 0;
    std::size_t bytes = 0;
  };
  StrangerWait stranger_waiting() const {
    std::lock_guard lock(mutex_);
    StrangerWait w{0, waiting_bytes_};
    for (const auto& [account, st] : strangers_) w.frames += st.waiting.size();
    return w;
  }
  // The next waiting frame; none once the queue is empty, and then the check is over.
  std::optional<Frame> stranger_next(const std::string& account_id) {
    std::lock_guard lock(mutex_);
    auto it = strangers_.find(account_id);
    if (it == strangers_.end()) return std::nullopt;
    if (it->second.waiting.empty()) {
      if (it->second.checking) --checks_;
      it->second.checking = false;
      return std::nullopt;
    }
    Frame f = std::move(it->second.waiting.front());
    it->second.waiting.pop_front();
    waiting_bytes_ -= frame_weight(f);
    return f;
  }

  // Saves and sends what is pending; called before the runtime stops.
  void stop() { saver_.stop(); }

 private:
  StoreSaver saver_;
  mutable std::mutex mutex_;
  std::function<NodeLinkPtr()> source_;
  RtcSignalHandler rtc_;
  struct Seen {
    bool online = false;
    int retries = 0;
    bool retry_due = false;
  };
  std::map<std::string, Seen> seen_;
  struct Stranger {
    std::optional<Key32> ikdh;
    bool checking = false;
    std::deque<Frame> waiting;
    std::optional<std::list<std::string>::iterator> place;  // in order_, once the key is known
  };
  // What a waiting frame holds: a "msg" payload is one string, the rest is small.
  static std::size_t frame_weight(const Frame& f) {
    const std::string* payload = f.payload ? f.payload->as_string() : nullptr;
    return 256 + f.mid.size() + (payload ? payload->size() : 0);
  }
  void heard_locked(Stranger& st) {
    if (!st.place) return;
    order_.splice(order_.end(), order_, *st.place);
  }
  std::map<std::string, Stranger> strangers_;
  std::list<std::string> order_;  // strangers with a known key, heard from longest ago first
  std::size_t waiting_bytes_ = 0;
  std::size_t checks_ = 0;
  std::string top_up_;
};

}  // namespace qv
