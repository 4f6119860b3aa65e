#include "app/state/unlocked_identity.hpp"

namespace qv {

void release_unlocked_identity(UnlockedIdentity& u) noexcept {
  zeroize_identity(u.identity);
  u.device_key.secret.wipe();
  u.db_key.wipe();
  wipe(u.nickname);
  u.sessions.clear();
  u.device_accounts.clear();
  u.answer_waiters.clear();
}

}  // namespace qv
