/*
 * Implements the ranked mutex: with QUORVEL_LOCK_ORDER_CHECK each lock first consults a per-thread
 * list of held ranks, otherwise both calls go straight to the std::mutex.
 */
#include "app/state/lock_order.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace qv {

const char* lock_rank_name(LockRank rank) {
  switch (rank) {
    case LockRank::unlocked_identity:
      return "unlocked_identity";
    case LockRank::relay:
      return "relay";
    case LockRank::db:
      return "db";
    case LockRank::pending_identity:
      return "pending_identity";
    case LockRank::home_node:
      return "home_node";
    case LockRank::sending_files:
      return "sending_files";
    case LockRank::receiving_files:
      return "receiving_files";
  }
  return "?";
}

#ifdef QUORVEL_LOCK_ORDER_CHECK
namespace {
// The ranks this thread holds, in the order taken.
thread_local std::vector<LockRank> held;
}  // namespace

// The check comes before blocking, so a wrong order aborts even when no other thread contends.
// Taking relay (2) while holding db (3) aborts, and so does taking a held rank again.
void RankedMutex::lock() {
  for (LockRank h : held) {
    if (h >= rank_) {
      std::fprintf(stderr, "[state] lock order violated: taking `%s` while holding `%s`\n",
                   lock_rank_name(rank_), lock_rank_name(h));
      std::abort();
    }
  }
  mutex_.lock();
  held.push_back(rank_);
}

void RankedMutex::unlock() {
  auto it = std::find(held.rbegin(), held.rend(), rank_);
  // next(it).base() is the forward iterator to the element that it refers to, so locks may be
  // released in any order.
  if (it != held.rend()) held.erase(std::next(it).base());
  mutex_.unlock();
}
#else
void RankedMutex::lock() {
  mutex_.lock();
}
void RankedMutex::unlock() {
  mutex_.unlock();
}
#endif

}  // namespace qv
