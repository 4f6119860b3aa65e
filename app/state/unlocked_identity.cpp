#include "app/state/unlocked_identity.hpp"

#include "core/identity/keys.hpp"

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

std::string own_device_id(const UnlockedIdentity& u) {
  return key_fingerprint_hex(u.device_key.public_key);
}

std::string own_account_id(const UnlockedIdentity& u) { return short_key_code(u.identity.ik()); }

}  // namespace qv
