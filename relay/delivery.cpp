/*
 * Carries frame text to the connections of a device and keeps the pending table and the
 * per-recipient byte counts in step. node_track_delivery enters a delivery in both and
 * node_take_delivery removes it from both. A delivery pushed out by its recipient's byte bound
 * goes to node_end_unacknowledged, which stores the frame or sends an error to its sender.
 */
#include "relay/delivery.hpp"

#include <utility>

#include "relay/recipient.hpp"
#include "relay/server.hpp"
#include "relay/storage.hpp"

namespace qv::relay {
namespace {

// Mirrors the test in node_track_delivery: stored records and records without text were never
// counted, so there is nothing to give back for them.
void release_load(NodeState& state, const PendingDelivery& record) {
  if (!record.stored && !record.frame_json.empty()) state.loads.remove(record.recipient, record.seq);
}

}  // namespace

bool node_push_to_device(NodeState& state, const std::string& device_id, const std::string& text) {
  bool delivered = false;
  for (const OutgoingSender& q : state.device_senders(device_id)) {
    // The push stands left of the || so that it runs for each connection; the other way round, the
    // first success would skip the rest.
    delivered = q->push(text) || delivered;
  }
  return delivered;
}

bool node_offer_to_device(NodeState& state, const std::string& device_id, const std::string& text) {
  bool delivered = false;
  for (const OutgoingSender& q : state.device_senders(device_id)) {
    delivered = q->offer(text) == OutgoingQueue::Offer::Queued || delivered;
  }
  return delivered;
}

bool node_route_to_device(NodeState& state, const std::string& device_id, const Frame& frame) {
  auto text = serialize_frame(frame);
  // A frame that cannot be written gives the same false as a device with no connection.
  if (!text) return false;
  return node_push_to_device(state, device_id, *text);
}

void node_notify_error(NodeState& state, const std::string& device_id, const std::string& ref_mid,
                       ErrorCode code) {
  Frame notice = frame_with_payload(new_frame(FrameKind::Err),
                                    error_payload_to_json(ErrorPayload{ref_mid, code, ""}));
  (void)node_route_to_device(state, device_id, notice);
}

bool node_track_delivery(NodeState& state, const std::string& mid, PendingDelivery record) {
  // These are copied out first because the record is moved into the table below.
  const bool live = !record.stored;
  const std::string recipient = record.recipient;
  const std::uint64_t seq = record.seq;
  const std::size_t size = record.frame_json.size();
  PendingTable::Insert result = state.pending.insert(mid, std::move(record));
  if (result.taken) return false;
  // A replaced record has the same sender but may name another recipient, so its bytes are
  // released under its own recipient and seq.
  if (result.replaced) release_load(state, *result.replaced);
  for (const PendingDelivery& evicted : result.evicted) release_load(state, evicted);
  if (!live || size == 0) return true;
  // A reader that takes frames and never acknowledges them must not make the node hold their
  // copies without bound: its oldest deliveries end as if they had timed out.
  auto over = state.loads.add(recipient, seq, mid, size, state.config.pending_max_bytes);
  for (auto& [old_mid, old_seq] : over) {
    // The mid may have been tracked again meanwhile under a new seq: if seq 5 is over the bound
    // but the table now holds seq 9, the record stays. The loads have already dropped these bytes,
    // so the table is asked directly and release_load is not called.
    auto old = state.pending.take(old_mid, [s = old_seq](const PendingDelivery& r) {
      return r.seq == s && !r.stored;
    });
    if (old) node_end_unacknowledged(state, old_mid, std::move(*old));
  }
  return true;
}

std::optional<PendingDelivery> node_take_delivery(
    NodeState& state, const std::string& mid,
    const std::function<bool(const PendingDelivery&)>& ok) {
  auto record = state.pending.take(mid, ok);
  if (record) release_load(state, *record);
  return record;
}

void node_end_unacknowledged(NodeState& state, const std::string& mid, PendingDelivery record) {
  auto parsed = parse_frame(record.frame_json);
  if (!parsed) return;
  if (!parsed->store) {
    node_notify_error(state, record.sender, mid, ErrorCode::E_OFFLINE);
    return;
  }
  std::optional<std::string> key;
  {
    // The shared lock covers just the lookup; the key is copied out so that storing and notifying
    // run after it is released.
    std::shared_lock lock(state.accounts_mutex);
    Recipient r = recipient_of(record.recipient);
    if (r.is_account) {
      auto account = state.accounts->get_account(r.id);
      if (account && account->store_enabled) key = r.key;
    } else {
      auto enabled = account_store_enabled(*state.accounts,
                                           state.accounts->account_of_device(record.recipient));
      if (enabled.value_or(false)) key = record.recipient;
    }
  }
  // The key is set only when storage is on: the recipient's own key for an account address,
  // otherwise the device id.
  if (key) {
    node_store_frame(state, parsed->mid, std::move(record.frame_json), record.sender,
                     std::move(*key));
  } else {
    node_notify_error(state, record.sender, mid, ErrorCode::E_OFFLINE);
  }
}

}  // namespace qv::relay
