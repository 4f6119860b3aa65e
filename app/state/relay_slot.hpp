// The way to the connection installed in the application state.
#pragma once

#include "app/node/node_link.hpp"
#include "app/state/app.hpp"

namespace qv {

// A copy of the connection in the `relay` slot; null when there is none.
NodeLinkPtr relay_slot_link(App& app);
// Takes the installed connection out of the `relay` slot and closes it, emitting nothing;
// false when there was none.
bool close_installed_connection(App& app);

}  // namespace qv
