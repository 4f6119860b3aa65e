// Which connections speak for a device and which follow an account's presence.
#pragma once

#include <string>
#include <vector>

#include "relay/node_state.hpp"

namespace qv::relay {

// Makes the connection speak for the device (leaving any device it spoke for before) and tells
// the account's followers that the device is online.
void node_bind_device(NodeState& state, const Connection& conn, const std::string& device_id,
                      const std::string& account_id);
// Forgets the connection's device and subscriptions; the device's followers hear "offline" when
// this was its last connection.
void node_unbind_connection(NodeState& state, const Connection& conn);
// Adds the ids the connection does not follow yet.
void node_follow(NodeState& state, const Connection& conn, const std::vector<std::string>& ids);
// After a snapshot that showed the device as shown: when the device has changed since, the
// connection gets a change notice with its state now, so that its last word is right.
void node_correct_presence(NodeState& state, const Connection& conn, const std::string& account_id,
                           const std::string& device_id, bool shown);

}  // namespace qv::relay
