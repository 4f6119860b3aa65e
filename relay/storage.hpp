// Putting frames into the store-and-forward queue on behalf of message routing.
#pragma once

#include <string>

#include "core/protocol/payloads.hpp"
#include "relay/node_state.hpp"

namespace qv::relay {

// Queues the frame under key (within the key's limits) and tracks it as a stored delivery; the
// sender hears "E_STORED", also for a mid that was queued before, or `over_quota` when the key's
// limits refuse it. True when the frame waits in the queue (E_STORED). Called with no lock of
// the state held.
bool node_store_frame(NodeState& state, const std::string& mid, std::string frame_json,
                      const std::string& sender, std::string key,
                      ErrorCode over_quota = ErrorCode::E_QUOTA);

// Hands the stored frame of mid to a live connection whose queue was full when it came: the
// writer takes it from the store when it gets there, in the order the frame arrived, unless an
// acknowledgement or the expiry took it out first.
void node_hand_stored(NodeState& state, const OutgoingSender& queue, const std::string& mid);

}  // namespace qv::relay
