// Accounts that are not contacts: the identity key their bundle on the node gave, and the
// frames that wait while it is asked for. What waits is bounded per account, in bytes over all
// accounts and in accounts checked at once; a frame past a bound is dropped unacknowledged,
// and the node delivers it again.
#pragma once

#include <cstddef>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "app/runtime/fifo.hpp"
#include "core/bytes.hpp"
#include "core/protocol/frame.hpp"

namespace qv {

class Strangers {
 public:
  static constexpr std::size_t kWaitMax = 64;  // frames per account
  static constexpr std::size_t kWaitBytes = std::size_t{4} << 20;
  static constexpr std::size_t kChecksMax = 64;
  // Strangers whose key (and so whose session) is known at once; past it the one heard from
  // longest ago is forgotten, and its caller drops what the stranger left.
  static constexpr std::size_t kKnownMax = 1000;

  // Gives the key when it is known and nothing is waiting; else queues the frame and says
  // whether the caller starts the check.
  struct Answer {
    std::optional<Key32> ikdh;
    bool start = false;
  };
  Answer frame(const std::string& account_id, const Frame& frame);
  // While frames of the account wait for a check, any other frame of it (a regular envelope,
  // or any frame once it is a contact) waits behind them, so that none overtakes the first
  // envelope that the check holds; true when the frame was queued (or dropped past the bound).
  bool wait_behind_check(const std::string& account_id, const Frame& frame);
  std::optional<Key32> ikdh(const std::string& account_id);
  // Records the checked key; gives the stranger forgotten to keep within kKnownMax.
  std::optional<std::string> known(const std::string& account_id, const Key32& ikdh);
  // The stranger was heard from (a text): it is the last to be forgotten.
  void heard(const std::string& account_id);
  // The check failed, the stranger was dropped or became a contact: its frames go unanswered.
  void forget(const std::string& account_id);
  // What waits for key checks now, over all strangers.
  struct Waiting {
    std::size_t frames = 0;
    std::size_t bytes = 0;
  };
  Waiting waiting() const;
  // The next waiting frame; none once the queue is empty, and then the check is over.
  std::optional<Frame> next(const std::string& account_id);

 private:
  // What a waiting frame holds: a "msg" payload is one string, the rest is small.
  struct FrameWeight {
    std::size_t operator()(const Frame& f) const;
  };
  using WaitQueue = Fifo<Frame, FrameWeight>;
  struct Stranger {
    std::optional<Key32> ikdh;
    bool checking = false;
    WaitQueue waiting;
    std::optional<std::list<std::string>::iterator> place;  // in order_, once the key is known
  };
  void heard_locked(Stranger& st);

  mutable std::mutex mutex_;
  std::map<std::string, Stranger> strangers_;
  std::list<std::string> order_;  // strangers with a known key, heard from longest ago first
  std::size_t waiting_bytes_ = 0;
  std::size_t checks_ = 0;
};

}  // namespace qv
