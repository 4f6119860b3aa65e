// The five commands that carry a user from nothing to an unlocked identity.
#pragma once

#include <string>

#include "app/commands/context.hpp"
#include "app/commands/responder.hpp"

namespace qv {

// The local identity file in the data folder.
inline constexpr const char* kLocalIdentityFile = "local.identity";

Answer identity_status(Context& ctx);

}  // namespace qv
