#include "app/state/relay_slot.hpp"

#include <mutex>

#include "app/node/relay_client.hpp"

namespace qv {

NodeLinkPtr relay_slot_link(App& app) {
  std::lock_guard lock(app.relay.mutex);
  if (!app.relay.value || !*app.relay.value) return nullptr;
  return link_of(**app.relay.value);
}

}  // namespace qv
