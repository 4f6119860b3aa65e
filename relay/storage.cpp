// Store-and-forward: queuing, "pull", "store.set" and the expiry sweep.
#include "relay/storage.hpp"

#include <mutex>
#include <utility>
#include <vector>

#include "core/crypto/crypto.hpp"
#include "core/protocol/frame.hpp"
#include "core/protocol/payloads.hpp"
#include "relay/acks.hpp"
#include "relay/delivery.hpp"
#include "relay/handlers.hpp"
#include "relay/queue.hpp"
#include "relay/recipient.hpp"
#include "relay/server.hpp"

namespace qv::relay {

void node_store_frame(NodeState& state, const std::string& mid, std::string frame_json,
                      const std::string& sender, std::string key) {
  const std::uint64_t now = state.now();
  std::string recipient = key;
  StoredFrame stored = make_stored_frame(mid, sender, std::move(key), std::move(frame_json), now);

  // The queue lock covers tracking and the notice, so the sender never hears "E_STORED" for a
  // frame that an acknowledgement has already taken out again.
  std::lock_guard lock(state.queue_mutex);
  if (queue_insert(state.queue, std::move(stored)) == QueueInsert::OverQuota) {
    node_notify_error(state, sender, mid, ErrorCode::E_QUOTA);
    return;
  }
  // The queue holds the text; the record of a stored frame never reads its own copy.
  node_track_delivery(state, mid,
                      PendingDelivery{sender, std::move(recipient), std::string(),
                                      state.next_seq.fetch_add(1), now, true});
  node_notify_error(state, sender, mid, ErrorCode::E_STORED);
}

void node_handle_pull(NodeState& state, std::uint64_t conn_id, const Frame& frame) {
  auto device = connection_device_id(state, conn_id);
  if (!device) {
    node_send_error(state, conn_id, frame.mid, ErrorCode::E_AUTH, "not authenticated");
    return;
  }
  auto account = account_of_device_id(state, *device);

  // The account's frames first, then the device's own, each oldest first.
  std::vector<StoredFrame> waiting;
  if (account) {
    std::lock_guard lock(state.queue_mutex);
    waiting = queue_pending_for(state.queue, "acct:" + *account);
  }
  {
    std::lock_guard lock(state.queue_mutex);
    auto own = queue_pending_for(state.queue, *device);
    waiting.insert(waiting.end(), std::make_move_iterator(own.begin()),
                   std::make_move_iterator(own.end()));
  }
  for (const StoredFrame& f : waiting) {
    auto parsed = parse_frame(f.frame_json);
    if (parsed) node_send_frame(state, conn_id, *parsed);
  }
  node_send_frame(state, conn_id, ack_frame(ack_payload(frame.mid)));
}

void node_handle_store_set(NodeState& state, std::uint64_t conn_id, const Frame& frame) {
  std::optional<bool> enabled;
  if (frame.payload) {
    if (const json::Value* v = frame.payload->find("enabled")) enabled = v->as_bool();
  }
  if (!enabled) {
    node_send_error(state, conn_id, frame.mid, ErrorCode::E_AUTH, "bad store.set payload");
    return;
  }
  auto device = connection_device_id(state, conn_id);
  auto account = device ? account_of_device_id(state, *device) : std::nullopt;
  if (!account) {
    node_send_error(state, conn_id, frame.mid, ErrorCode::E_AUTH, "auth required");
    return;
  }
  bool known;
  {
    std::lock_guard lock(state.accounts_mutex);
    known = state.accounts->set_store_enabled(*account, *enabled);
  }
  if (!known) {
    node_send_error(state, conn_id, frame.mid, ErrorCode::E_NOUSER, "unknown account");
    return;
  }
  node_send_frame(state, conn_id, ack_frame(ack_payload(frame.mid)));
}

void node_expiry_sweep_tick(NodeState& state) {
  const std::uint64_t cutoff = expiry_cutoff(state.now());
  std::vector<StoredFrame> expired;
  {
    std::lock_guard lock(state.queue_mutex);
    expired = queue_expire(state.queue, cutoff);
  }
  // Each frame came out of the queue here and nowhere else, so this receipt is its only one.
  // Its stored delivery record can end too: a late acknowledgement has nothing left to delete.
  for (const StoredFrame& f : expired) {
    {
      std::lock_guard lock(state.pending_mutex);
      auto it = state.pending.find(f.mid);
      if (it != state.pending.end() && it->second.stored) state.pending.erase(it);
    }
    AckPayload receipt = ack_payload(f.mid, AckStatus::Expired);
    receipt.node_sig = node_sign(state, crypto::view_of(expiry_signed_text(f.mid)));
    node_route_to_device(state, f.sender, ack_frame(receipt));
  }
}

}  // namespace qv::relay
