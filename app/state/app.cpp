/*
 * Releases a still unlocked identity, under its lock, before App's slots are destroyed.
 */
#include "app/state/app.hpp"

namespace qv {

App::~App() {
  std::lock_guard lock(unlocked_identity.mutex);
  if (unlocked_identity.value) release_unlocked_identity(*unlocked_identity.value);
}

}  // namespace qv
