// Deliveries whose acknowledgement is overdue.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "relay/node_state.hpp"

namespace qv::relay {

// (mid, copy) of every live delivery (stored false) at least ACK_TIMEOUT_MS old at now; a
// sent_at in the future counts as age 0. Called with the lock of the table's shard held.
std::vector<std::pair<std::string, PendingDelivery>> pending_due(
    const std::unordered_map<std::string, PendingDelivery>& pending, std::uint64_t now);

}  // namespace qv::relay
