// Pushing frames to every live connection of a device, notices to senders, and the table of
// deliveries that wait for an acknowledgement.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "core/protocol/frame.hpp"
#include "core/protocol/payloads.hpp"
#include "relay/node_state.hpp"

namespace qv::relay {

// Pushes the frame onto every live connection authenticated as the device; true when at least
// one push succeeded.
bool node_route_to_device(NodeState& state, const std::string& device_id, const Frame& frame);
// The same for a text already written.
bool node_push_to_device(NodeState& state, const std::string& device_id, const std::string& text);
// The same for a notice that others cause and that may be lost: a connection whose queue is at
// its bound does not get it.
bool node_offer_to_device(NodeState& state, const std::string& device_id, const std::string& text);

// An err frame {ref_mid, code, msg ""} to every live connection of the device; lost when the
// device has none.
void node_notify_error(NodeState& state, const std::string& device_id, const std::string& ref_mid,
                       ErrorCode code);

// Records the delivery under mid, evicting the oldest tracked mids while more than
// PENDING_MAX records are held, and ending the recipient's oldest live deliveries while their
// text passes the configured bound. False, with nothing changed, when the mid is tracked for
// another sender.
bool node_track_delivery(NodeState& state, const std::string& mid, PendingDelivery record);
// Removes the record of mid when there is one and ok accepts it (no ok: any record).
std::optional<PendingDelivery> node_take_delivery(
    NodeState& state, const std::string& mid,
    const std::function<bool(const PendingDelivery&)>& ok = {});
// Ends a live delivery that was not acknowledged: it is stored when the frame asks for it and
// the recipient's account has storage on, otherwise the sender hears E_OFFLINE.
void node_end_unacknowledged(NodeState& state, const std::string& mid, PendingDelivery record);

}  // namespace qv::relay
