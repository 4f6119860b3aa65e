// An identity made by create_identity that has not yet been exported.
#pragma once

#include <cstdint>
#include <string>

#include "core/crypto/secret.hpp"

namespace qv {

// Move-only; the seed and the master password are wiped when it is released.
struct PendingIdentity {
  std::string nickname;  // trimmed
  SecretText password;   // as given, not trimmed
  std::string account_id;
  SecretKey32 seed;
  std::uint64_t created_at = 0;
};

}  // namespace qv
