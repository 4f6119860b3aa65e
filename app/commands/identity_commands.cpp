#include "app/commands/identity_commands.hpp"

#include <mutex>

#include "app/platform/files.hpp"
#include "core/identity/keys.hpp"

namespace qv {

Answer identity_status(Context& ctx) {
  App& app = ctx.app;
  std::lock_guard unlocked(app.unlocked_identity.mutex);
  if (const auto& u = app.unlocked_identity.value) {
    return json::Value::object({
        {"account_id", short_key_code(u->identity.ik())},
        {"device_id", key_fingerprint_hex(u->device_key.public_key)},
        {"nickname", u->nickname},
        {"unlocked", true},
    });
  }
  bool creating;
  {
    std::lock_guard pending(app.pending_identity.mutex);
    creating = app.pending_identity.value.has_value();
  }
  auto exists = platform::path_exists(ctx.data_dir() / kLocalIdentityFile);
  return json::Value::object({
      {"creating", creating},
      {"has_local", exists.ok() && exists.value()},
      {"unlocked", false},
  });
}

}  // namespace qv
