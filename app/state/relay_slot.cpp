#include "app/state/relay_slot.hpp"

#include <mutex>

#include "app/node/relay_client.hpp"

namespace qv {

NodeLinkPtr relay_slot_link(App& app) {
  std::lock_guard lock(app.relay.mutex);
  if (!app.relay.value || !*app.relay.value) return nullptr;
  return link_of(**app.relay.value);
}

bool close_installed_connection(App& app) {
  std::shared_ptr<RelayClient> current;
  {
    std::lock_guard lock(app.relay.mutex);
    if (app.relay.value) current = std::move(*app.relay.value);
    app.relay.value.reset();
  }
  if (!current) return false;
  current->close();
  return true;
}

}  // namespace qv
