// Store-and-forward: queuing, "pull", "store.set" and the expiry sweep.
#include "relay/storage.hpp"

#include <memory>
#include <mutex>
#include <shared_mutex>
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

bool node_store_frame(NodeState& state, const std::string& mid, std::string frame_json,
                      const std::string& sender, std::string key, ErrorCode over_quota) {
  const std::uint64_t now = state.now();
  std::string recipient = key;
  StoredFrame stored = make_stored_frame(mid, sender, std::move(key), std::move(frame_json), now);

  // The queue lock covers tracking and the notice, so the sender never hears "E_STORED" for a
  // frame that an acknowledgement has already taken out again.
  std::lock_guard lock(state.queue_mutex);
  // A mid that another sender's frame holds, queued or on its way, stays that sender's.
  auto queued = state.queue.mid_index.find(mid);
  bool taken = false;
  if (queued != state.queue.mid_index.end()) {
    for (const StoredFrame& f : state.queue.frames[queued->second]) {
      if (f.mid == mid) taken = f.sender != sender;
    }
  } else if (auto live = state.pending.find(mid)) {
    taken = live->sender != sender;
  }
  if (taken) {
    node_notify_error(state, sender, mid, ErrorCode::E_OFFLINE);
    return false;
  }
  const QueueInsert inserted = queue_insert(state.queue, std::move(stored));
  if (inserted == QueueInsert::OverQuota) {
    node_notify_error(state, sender, mid, over_quota);
    return false;
  }
  // The queue holds the text; the record of a stored frame never reads its own copy.
  if (!node_track_delivery(state, mid,
                           PendingDelivery{sender, std::move(recipient), std::string(),
                                           state.next_seq.fetch_add(1), now, true})) {
    if (inserted == QueueInsert::Queued) (void)queue_remove_by_mid(state.queue, mid);
    node_notify_error(state, sender, mid, ErrorCode::E_OFFLINE);
    return false;
  }
  node_notify_error(state, sender, mid, ErrorCode::E_STORED);
  return true;
}

namespace {

// Hands out the frames of a pull one at a time, as the connection's writer gets to them, so a
// pull of a full queue never holds more than one frame in the outgoing queue. A frame that was
// acknowledged or expired meanwhile is passed over.
struct PullCursor {
  std::weak_ptr<NodeState> state;
  std::vector<std::string> mids;
  std::size_t next = 0;

  std::optional<std::string> operator()() {
    auto node = state.lock();
    if (!node) return std::nullopt;
    while (next < mids.size()) {
      const std::string& mid = mids[next++];
      std::string json;
      {
        std::lock_guard lock(node->queue_mutex);
        auto where = node->queue.mid_index.find(mid);
        if (where == node->queue.mid_index.end()) continue;
        for (const StoredFrame& f : node->queue.frames[where->second]) {
          if (f.mid == mid) {
            json = f.frame_json;
            break;
          }
        }
      }
      auto parsed = parse_frame(json);
      if (!parsed) continue;
      auto text = serialize_frame(*parsed);
      if (text) return std::move(*text);
    }
    return std::nullopt;
  }
};

}  // namespace

void node_hand_stored(NodeState& state, const OutgoingSender& queue, const std::string& mid) {
  auto cursor = std::make_shared<PullCursor>();
  cursor->state = state.weak_from_this();
  cursor->mids.push_back(mid);
  (void)queue->push_source([cursor] { return (*cursor)(); });
}

void node_handle_pull(NodeState& state, std::uint64_t conn_id, const Frame& frame) {
  Connection conn = state.find_connection(conn_id);
  auto device = conn ? conn->device() : std::nullopt;
  if (!device) {
    node_send_error(state, conn_id, frame.mid, ErrorCode::E_AUTH, "not authenticated");
    return;
  }
  auto account = conn->account();

  // The account's frames first, then the device's own, each oldest first.
  auto cursor = std::make_shared<PullCursor>();
  cursor->state = state.weak_from_this();
  {
    std::lock_guard lock(state.queue_mutex);
    for (const std::string& key : {account ? "acct:" + *account : std::string(), *device}) {
      if (key.empty()) continue;
      auto list = state.queue.frames.find(key);
      if (list == state.queue.frames.end()) continue;
      for (const StoredFrame& f : list->second) cursor->mids.push_back(f.mid);
    }
  }
  if (!cursor->mids.empty()) {
    (void)conn->outgoing->push_source([cursor] { return (*cursor)(); });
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
  auto account = connection_account_id(state, conn_id);
  if (!account) {
    node_send_error(state, conn_id, frame.mid, ErrorCode::E_AUTH, "auth required");
    return;
  }
  bool known;
  {
    std::unique_lock lock(state.accounts_mutex);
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
    (void)node_take_delivery(state, f.mid, [](const PendingDelivery& r) { return r.stored; });
    AckPayload receipt = ack_payload(f.mid, AckStatus::Expired);
    receipt.node_sig = node_sign(state, crypto::view_of(expiry_signed_text(f.mid)));
    node_route_to_device(state, f.sender, ack_frame(receipt));
  }
}

}  // namespace qv::relay
