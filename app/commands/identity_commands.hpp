// The five commands that carry a user from nothing to an unlocked identity.
#pragma once

#include <string>

#include "app/runtime/responder.hpp"
#include "app/state/context.hpp"

namespace qv {

// The local identity file in the data folder, and the name it is written under until the
// store of its identity has opened.
inline constexpr const char* kLocalIdentityFile = "local.identity";
inline constexpr const char* kLocalIdentityStaging = "local.identity.tmp";

// The shortest master password, in bytes of its UTF-8 form.
inline constexpr std::size_t kMinPasswordBytes = 8;

Answer identity_status(Context& ctx);
Answer create_identity(Context& ctx, const std::string& nickname, const std::string& password);
Answer export_and_unlock(Context& ctx, const std::string& path, const std::string& password);
Answer import_and_unlock(Context& ctx, const std::string& path, const std::string& password);
Answer unlock_local(Context& ctx, const std::string& password);
// Ends the node connection, saves and closes the store and wipes the unlocked identity. A
// store that cannot be saved leaves everything unlocked and as it was.
Answer lock_identity(Context& ctx);

}  // namespace qv
