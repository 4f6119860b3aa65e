// The shared application state behind every command: one record of slots, each with a lock
// of its own and no lock over the whole record.
#pragma once

#include <mutex>
#include <optional>

#include "app/db/store.hpp"
#include "app/state/unlocked_identity.hpp"

namespace qv {

// One part of the state and the lock that guards it.
template <class T>
struct Slot {
  std::mutex mutex;
  std::optional<T> value;
};

// Where both are held, `unlocked_identity` is locked before `db`.
struct App {
  Slot<UnlockedIdentity> unlocked_identity;
  Slot<db::Db> db;  // releasing the store saves it once more

  App() = default;
  App(const App&) = delete;
  App& operator=(const App&) = delete;
  ~App();
};

}  // namespace qv
