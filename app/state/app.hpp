// The shared application state behind every command: one record of slots, each with a lock
// of its own and no lock over the whole record.
#pragma once

#include <memory>
#include <optional>
#include <set>
#include <string>

#include "app/state/home_node.hpp"
#include "app/state/lock_order.hpp"
#include "app/state/pending_identity.hpp"
#include "app/state/unlocked_identity.hpp"
#include "app/store/store.hpp"

namespace qv {

// What a command answers when the slot it needs is empty.
inline constexpr const char* kIdentityLocked = "身份未解锁";

// The copyable handle of one node connection (app/node). The slot keeps it behind a
// shared pointer so that this header needs only its name.
class RelayClient;

// One part of the state and the lock that guards it.
template <class T>
struct Guarded {
  explicit Guarded(LockRank rank) : mutex(rank) {}
  RankedMutex mutex;
  T value{};
};
template <class T>
using Slot = Guarded<std::optional<T>>;

// Lock order, where two are held at once: `unlocked_identity` first (lock_order.hpp). Every
// other lock is taken alone.
struct App {
  Slot<UnlockedIdentity> unlocked_identity{LockRank::unlocked_identity};
  Slot<std::shared_ptr<RelayClient>> relay{LockRank::relay};
  Slot<db::Db> db{LockRank::db};  // releasing the store saves it once more
  Slot<PendingIdentity> pending_identity{LockRank::pending_identity};
  Slot<HomeNode> home_node{LockRank::home_node};
  Guarded<std::set<std::string>> sending_files{LockRank::sending_files};  // account ids
  // Contacts whose file is being received, one transfer each at most.
  Guarded<std::set<std::string>> receiving_files{LockRank::receiving_files};  // account ids

  App() = default;
  App(const App&) = delete;
  App& operator=(const App&) = delete;
  ~App();
};

}  // namespace qv
