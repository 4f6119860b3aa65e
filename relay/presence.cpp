#include "relay/handlers.hpp"

namespace qv::relay {

void node_publish_presence(NodeState& state, const std::string& account_id,
                           const std::string& device_id, bool online) {
  Frame notice =
      frame_with_payload(new_frame(FrameKind::PresencePub),
                         presence_change_to_json(PresenceChange{account_id, device_id, online}));
  auto text = serialize_frame(notice);
  if (!text) return;
  std::vector<OutgoingSender> followers;
  {
    std::lock_guard lock(state.connections_mutex);
    for (const auto& [id, entry] : state.connections) {
      if (!entry.presence_subs.contains(account_id)) continue;
      if (entry.device_id && *entry.device_id == device_id) continue;
      followers.push_back(entry.outgoing);
    }
  }
  for (const OutgoingSender& q : followers) q->push(*text);
}

}  // namespace qv::relay
