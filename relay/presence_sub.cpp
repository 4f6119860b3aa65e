// Presence subscriptions with their snapshot, and ping.
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "core/protocol/frame.hpp"
#include "core/protocol/payloads.hpp"
#include "relay/handlers.hpp"
#include "relay/server.hpp"

namespace qv::relay {
namespace {

constexpr std::size_t PRESENCE_SUB_MAX = 2000;

// The ids of a well-formed request; anything malformed reads as an empty list.
std::vector<std::string> requested_ids(const Frame& frame) {
  if (!frame.payload) return {};
  const json::Value* ids = frame.payload->find("account_ids");
  const json::Array* list = ids ? ids->as_array() : nullptr;
  if (!list) return {};
  std::vector<std::string> out;
  out.reserve(list->size());
  for (const json::Value& v : *list) {
    if (!v.as_string()) return {};
    out.push_back(*v.as_string());
  }
  return out;
}

}  // namespace

void node_handle_presence_sub(NodeState& state, std::uint64_t conn_id, const Frame& frame) {
  const std::vector<std::string> ids = requested_ids(frame);
  if (ids.size() > PRESENCE_SUB_MAX) {
    node_send_error(state, conn_id, frame.mid, ErrorCode::E_RATE, "too many subs");
    return;
  }
  {
    std::lock_guard lock(state.connections_mutex);
    auto it = state.connections.find(conn_id);
    if (it != state.connections.end()) it->second.presence_subs.insert(ids.begin(), ids.end());
  }
  // Subscribed before the snapshot is taken, so no change after this point is missed.
  json::Array snapshot;
  {
    std::lock_guard accounts_lock(state.accounts_mutex);
    std::lock_guard connections_lock(state.connections_mutex);
    std::set<std::string> online;
    for (const auto& [id, entry] : state.connections) {
      if (entry.device_id) online.insert(*entry.device_id);
    }
    for (const std::string& account_id : ids) {
      auto record = state.accounts->get_account(account_id);
      if (!record) continue;
      for (const std::string& d : device_ids_of(record->devices)) {
        snapshot.push_back(device_list_json(d, online));
      }
    }
  }
  node_send_frame(state, conn_id,
                  frame_with_payload(new_frame(FrameKind::PresencePub),
                                     presence_snapshot_json(frame.mid, std::move(snapshot))));
}

void node_handle_ping(NodeState& state, std::uint64_t conn_id, const Frame&) {
  node_send_frame(state, conn_id, frame_with_route(new_frame(FrameKind::Pong), "", ""));
}

}  // namespace qv::relay
