#include "relay/delivery.hpp"

#include <algorithm>
#include <utility>

namespace qv::relay {

bool node_route_to_device(NodeState& state, const std::string& device_id, const Frame& frame) {
  auto text = serialize_frame(frame);
  if (!text) return false;
  std::vector<OutgoingSender> targets;
  {
    std::lock_guard lock(state.connections_mutex);
    for (const auto& [id, entry] : state.connections) {
      if (entry.device_id && *entry.device_id == device_id) targets.push_back(entry.outgoing);
    }
  }
  bool delivered = false;
  for (const OutgoingSender& q : targets) delivered = q->push(*text) || delivered;
  return delivered;
}

void node_notify_error(NodeState& state, const std::string& device_id, const std::string& ref_mid,
                       ErrorCode code) {
  Frame notice = frame_with_payload(new_frame(FrameKind::Err),
                                    error_payload_to_json(ErrorPayload{ref_mid, code, ""}));
  (void)node_route_to_device(state, device_id, notice);
}

void node_track_delivery(NodeState& state, const std::string& mid, PendingDelivery record) {
  std::lock_guard pending_lock(state.pending_mutex);
  std::lock_guard order_lock(state.pending_order_mutex);
  while (state.pending.size() > PENDING_MAX && !state.pending_order.empty()) {
    state.pending.erase(state.pending_order.front());
    state.pending_order.pop_front();
  }
  state.pending_order.push_back(mid);
  state.pending.insert_or_assign(mid, std::move(record));
  // Acknowledged mids stay in the order list until eviction reaches them, and eviction runs
  // only when the table is full: without this the list would grow with every delivery ever
  // made. Dropping mids that have no record changes nothing that eviction would remove.
  if (state.pending_order.size() > 2 * std::max<std::size_t>(state.pending.size(), 1024)) {
    std::erase_if(state.pending_order,
                  [&](const std::string& m) { return !state.pending.contains(m); });
  }
}

std::vector<OutgoingSender> account_senders(
    const std::unordered_map<std::uint64_t, ConnectionEntry>& connections,
    const std::unordered_set<std::string>& device_ids) {
  std::vector<OutgoingSender> senders;
  for (const auto& [id, entry] : connections) {
    if (entry.device_id && device_ids.contains(*entry.device_id)) senders.push_back(entry.outgoing);
  }
  return senders;
}

std::vector<std::string> live_device_ids(
    const std::unordered_map<std::uint64_t, ConnectionEntry>& connections) {
  std::vector<std::string> ids;
  for (const auto& [id, entry] : connections) {
    if (entry.device_id) ids.push_back(*entry.device_id);
  }
  return ids;
}

}  // namespace qv::relay
