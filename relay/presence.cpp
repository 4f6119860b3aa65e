// Presence: which connections speak for a device, and the notices its followers get when that
// changes. Every change of a device's connections and its notice happen under the device's
// shard lock, so followers hear the changes of one device in the order they happened and the
// last word they get is the device's state.
#include <mutex>

#include "relay/handlers.hpp"
#include "relay/presence.hpp"

namespace qv::relay {
namespace {

std::optional<std::string> change_text(const std::string& account_id, const std::string& device_id,
                                       bool online) {
  Frame notice =
      frame_with_payload(new_frame(FrameKind::PresencePub),
                         presence_change_to_json(PresenceChange{account_id, device_id, online}));
  auto text = serialize_frame(notice);
  if (!text) return std::nullopt;
  return std::move(*text);
}

// Pushes the change to every follower of the account but the device's own connections. Called
// with the device's shard lock held.
void publish_locked(NodeState& state, const std::string& account_id, const std::string& device_id,
                    bool online) {
  auto text = change_text(account_id, device_id, online);
  if (!text) return;
  auto& shard = state.followers.of(account_id);
  std::lock_guard lock(shard.mutex);
  auto it = shard.map.find(account_id);
  if (it == shard.map.end()) return;
  for (const auto& [id, follower] : it->second) {
    if (follower->device() == device_id) continue;
    (void)follower->outgoing->push(*text);
  }
}

// Takes the connection out of the device's list; offline goes out when it was the last one.
// Called with the device's shard lock held.
void unbind_locked(NodeState& state,
                   std::unordered_map<std::string, std::vector<Connection>>& devices,
                   const Connection& conn, const std::string& device_id,
                   const std::optional<std::string>& account_id) {
  auto it = devices.find(device_id);
  if (it == devices.end()) return;
  std::erase(it->second, conn);
  if (!it->second.empty()) return;
  devices.erase(it);
  if (account_id) publish_locked(state, *account_id, device_id, false);
}

}  // namespace

void node_publish_presence(NodeState& state, const std::string& account_id,
                           const std::string& device_id, bool online) {
  auto& shard = state.devices.of(device_id);
  std::lock_guard lock(shard.mutex);
  publish_locked(state, account_id, device_id, online);
}

void node_bind_device(NodeState& state, const Connection& conn, const std::string& device_id,
                      const std::string& account_id) {
  std::optional<std::string> old_device, old_account;
  {
    std::lock_guard lock(conn->mutex);
    old_device = conn->device_id;
    old_account = conn->account_id;
  }
  if (old_device && *old_device != device_id) {
    auto& shard = state.devices.of(*old_device);
    std::lock_guard lock(shard.mutex);
    unbind_locked(state, shard.map, conn, *old_device, old_account);
  }
  auto& shard = state.devices.of(device_id);
  std::lock_guard lock(shard.mutex);
  {
    std::lock_guard conn_lock(conn->mutex);
    conn->device_id = device_id;
    conn->account_id = account_id;
  }
  auto& list = shard.map[device_id];
  if (std::find(list.begin(), list.end(), conn) == list.end()) list.push_back(conn);
  publish_locked(state, account_id, device_id, true);
}

void node_unbind_connection(NodeState& state, const Connection& conn) {
  std::optional<std::string> device, account;
  std::unordered_set<std::string> subs;
  {
    std::lock_guard lock(conn->mutex);
    device = conn->device_id;
    account = conn->account_id;
    subs = conn->presence_subs;
  }
  for (const std::string& account_id : subs) {
    auto& shard = state.followers.of(account_id);
    std::lock_guard lock(shard.mutex);
    auto it = shard.map.find(account_id);
    if (it == shard.map.end()) continue;
    it->second.erase(conn->id);
    if (it->second.empty()) shard.map.erase(it);
  }
  if (!device) return;
  auto& shard = state.devices.of(*device);
  std::lock_guard lock(shard.mutex);
  unbind_locked(state, shard.map, conn, *device, account);
}

void node_follow(NodeState& state, const Connection& conn, const std::vector<std::string>& ids) {
  std::vector<std::string> added;
  {
    std::lock_guard lock(conn->mutex);
    for (const std::string& id : ids) {
      if (conn->presence_subs.insert(id).second) added.push_back(id);
    }
  }
  for (const std::string& id : added) {
    auto& shard = state.followers.of(id);
    std::lock_guard lock(shard.mutex);
    shard.map[id].emplace(conn->id, conn);
  }
}

void node_correct_presence(NodeState& state, const Connection& conn, const std::string& account_id,
                           const std::string& device_id, bool shown) {
  auto& shard = state.devices.of(device_id);
  std::lock_guard lock(shard.mutex);
  const bool online = shard.map.contains(device_id);
  if (online == shown) return;
  if (auto text = change_text(account_id, device_id, online)) (void)conn->outgoing->push(*text);
}

}  // namespace qv::relay
