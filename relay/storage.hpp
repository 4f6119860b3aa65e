// Putting frames into the store-and-forward queue on behalf of message routing.
#pragma once

#include <string>

#include "relay/node_state.hpp"

namespace qv::relay {

// Queues the frame under key (within the key's limits) and tracks it as a stored delivery; the
// sender hears "E_STORED", also for a mid that was queued before, or "E_QUOTA". Called with no
// lock of the state held.
void node_store_frame(NodeState& state, const std::string& mid, std::string frame_json,
                      const std::string& sender, std::string key);

}  // namespace qv::relay
