// The locks of the application state's slots, each with a rank. In debug and sanitizer builds
// every lock checks, on its own thread, that no lock of the same or a higher rank is already
// held, and aborts naming both: a wrong order is caught at once instead of as a rare deadlock.
#pragma once

#include <cstdint>
#include <mutex>

namespace qv {

// The slots in the order in which they may be taken one inside the other.
enum class LockRank : std::uint8_t {
  unlocked_identity = 1,
  relay,
  db,
  pending_identity,
  home_node,
  sending_files,
  receiving_files,
};

const char* lock_rank_name(LockRank rank);

// A plain blocking lock with a rank; a BasicLockable, so std::lock_guard and
// std::unique_lock work with it.
class RankedMutex {
 public:
  explicit RankedMutex(LockRank rank) : rank_(rank) {}
  RankedMutex(const RankedMutex&) = delete;
  RankedMutex& operator=(const RankedMutex&) = delete;

  void lock();
  void unlock();
  LockRank rank() const { return rank_; }

 private:
  std::mutex mutex_;
  LockRank rank_;
};

// Whether this build checks the order (debug and sanitizer builds do).
constexpr bool lock_order_checked() {
#ifdef QUORVEL_LOCK_ORDER_CHECK
  return true;
#else
  return false;
#endif
}

}  // namespace qv
