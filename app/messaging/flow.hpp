// The message flow's runtime parts that live as long as a Context: the coalesced saves of the
// store and the way to the current node connection.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "app/node/node_link.hpp"
#include "app/state/app.hpp"
#include "app/store/store_saver.hpp"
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
  // before its queued texts are resent; none when it is not online, a resend is already due,
  // or kMaxRetries resends followed its last coming online.
  static constexpr int kMaxRetries = 5;
  static constexpr std::chrono::milliseconds kFirstRetry{500};
  std::optional<std::chrono::milliseconds> next_retry(const std::string& account_id) {
    std::lock_guard lock(mutex_);
    auto it = seen_.find(account_id);
    if (it == seen_.end() || !it->second.online || it->second.retry_due) return std::nullopt;
    if (it->second.retries >= kMaxRetries) return std::nullopt;
    it->second.retry_due = true;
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
  // nothing is waiting; else it queues the frame (at most kStrangerWaitMax, beyond them frames
  // are dropped and delivered again later) and says whether the caller starts the check.
  static constexpr std::size_t kStrangerWaitMax = 64;
  struct StrangerAnswer {
    std::optional<Key32> ikdh;
    bool start = false;
  };
  StrangerAnswer stranger_frame(const std::string& account_id, const Frame& frame) {
    std::lock_guard lock(mutex_);
    Stranger& st = strangers_[account_id];
    if (st.ikdh && !st.checking) return {st.ikdh, false};
    const bool start = !st.checking;
    st.checking = true;
    if (st.waiting.size() < kStrangerWaitMax) st.waiting.push_back(frame);
    return {std::nullopt, start};
  }
  // While frames of the account wait for a check, any other frame of it (a regular envelope,
  // or any frame once it is a contact) waits behind them, so that none overtakes the first
  // envelope that the check holds; true when the frame was queued (or dropped past the bound).
  bool wait_behind_check(const std::string& account_id, const Frame& frame) {
    std::lock_guard lock(mutex_);
    auto it = strangers_.find(account_id);
    if (it == strangers_.end() || !it->second.checking) return false;
    if (it->second.waiting.size() < kStrangerWaitMax) it->second.waiting.push_back(frame);
    return true;
  }
  std::optional<Key32> stranger_ikdh(const std::string& account_id) {
    std::lock_guard lock(mutex_);
    auto it = strangers_.find(account_id);
    return it == strangers_.end() ? std::nullopt : it->second.ikdh;
  }
  void stranger_known(const std::string& account_id, const Key32& ikdh) {
    std::lock_guard lock(mutex_);
    strangers_[account_id].ikdh = ikdh;
  }
  void stranger_failed(const std::string& account_id) {
    std::lock_guard lock(mutex_);
    strangers_.erase(account_id);
  }
  // The next waiting frame; none once the queue is empty, and then the check is over.
  std::optional<Frame> stranger_next(const std::string& account_id) {
    std::lock_guard lock(mutex_);
    auto it = strangers_.find(account_id);
    if (it == strangers_.end()) return std::nullopt;
    if (it->second.waiting.empty()) {
      it->second.checking = false;
      return std::nullopt;
    }
    Frame f = std::move(it->second.waiting.front());
    it->second.waiting.pop_front();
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
  };
  std::map<std::string, Stranger> strangers_;
  std::string top_up_;
};

}  // namespace qv
