// Presence subscriptions with their snapshot, and ping.
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/protocol/frame.hpp"
#include "core/protocol/payloads.hpp"
#include "relay/handlers.hpp"
#include "relay/presence.hpp"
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

// The ids in first-seen order, each once: a request that repeats an id costs no more than one
// that names it once.
std::vector<std::string> distinct(std::vector<std::string> ids) {
  std::unordered_set<std::string> seen;
  std::vector<std::string> out;
  for (std::string& id : ids) {
    if (seen.insert(id).second) out.push_back(std::move(id));
  }
  return out;
}

struct Shown {
  std::string account_id;
  std::string device_id;
  bool online;
};

}  // namespace

void node_handle_presence_sub(NodeState& state, std::uint64_t conn_id, const Frame& frame) {
  std::vector<std::string> ids = requested_ids(frame);
  if (ids.size() > PRESENCE_SUB_MAX) {
    node_send_error(state, conn_id, frame.mid, ErrorCode::E_RATE, "too many subs");
    return;
  }
  ids = distinct(std::move(ids));
  Connection conn = state.find_connection(conn_id);
  if (!conn) return;
  // Subscribed before the snapshot is taken, so no change after this point is missed.
  node_follow(state, conn, ids);

  // The snapshot comes from the device lists and the online index alone, with no lock held
  // while it is written.
  std::vector<std::pair<std::string, std::vector<std::string>>> devices;
  {
    std::shared_lock lock(state.accounts_mutex);
    for (const std::string& account_id : ids) {
      auto list = state.accounts->device_ids(account_id);
      if (!list.empty()) devices.emplace_back(account_id, std::move(list));
    }
  }
  std::vector<Shown> shown;
  json::Array snapshot;
  for (auto& [account_id, list] : devices) {
    for (std::string& d : list) {
      const bool online = state.device_online(d);
      snapshot.push_back(json::Value::object({{"device_id", d}, {"online", online}}));
      shown.push_back(Shown{account_id, std::move(d), online});
    }
  }
  node_send_frame(state, conn_id,
                  frame_with_payload(new_frame(FrameKind::PresencePub),
                                     presence_snapshot_json(frame.mid, std::move(snapshot))));
  // A change between reading and sending may have reached the connection before the snapshot.
  for (const Shown& s : shown) node_correct_presence(state, conn, s.account_id, s.device_id, s.online);
}

void node_handle_ping(NodeState& state, std::uint64_t conn_id, const Frame&) {
  node_send_frame(state, conn_id, frame_with_route(new_frame(FrameKind::Pong), "", ""));
}

}  // namespace qv::relay
