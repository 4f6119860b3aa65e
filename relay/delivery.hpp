// Pushing frames to every live connection of a device, notices to senders, and the table of
// deliveries that wait for an acknowledgement.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/protocol/frame.hpp"
#include "core/protocol/payloads.hpp"
#include "relay/node_state.hpp"

namespace qv::relay {

// Pushes the frame onto every live connection authenticated as the device; true when at least
// one push succeeded.
bool node_route_to_device(NodeState& state, const std::string& device_id, const Frame& frame);

// An err frame {ref_mid, code, msg ""} to every live connection of the device; lost when the
// device has none.
void node_notify_error(NodeState& state, const std::string& device_id, const std::string& ref_mid,
                       ErrorCode code);

// Records the delivery under mid, evicting the oldest tracked mids while more than
// PENDING_MAX records are held.
void node_track_delivery(NodeState& state, const std::string& mid, PendingDelivery record);

// Called with the connections lock held.
std::vector<OutgoingSender> account_senders(
    const std::unordered_map<std::uint64_t, ConnectionEntry>& connections,
    const std::unordered_set<std::string>& device_ids);
std::vector<std::string> live_device_ids(
    const std::unordered_map<std::uint64_t, ConnectionEntry>& connections);

}  // namespace qv::relay
