// Message routing, acknowledgements and the acknowledgement sweep.
#include "relay/routing.hpp"

#include <mutex>
#include <optional>
#include <utility>

#include "core/crypto/crypto.hpp"
#include "core/protocol/frame.hpp"
#include "core/protocol/payloads.hpp"
#include "relay/acks.hpp"
#include "relay/delivery.hpp"
#include "relay/handlers.hpp"
#include "relay/queue.hpp"
#include "relay/recipient.hpp"
#include "relay/server.hpp"
#include "relay/storage.hpp"

namespace qv::relay {
namespace {

// Whether the acknowledging device is one the delivery was meant for: a device of the
// addressed account, or the addressed device itself. For a stored frame the recipient is its
// queue key, which has the same two forms.
bool may_acknowledge(const std::string& recipient, const std::string& device,
                     const std::optional<std::string>& device_account) {
  Recipient r = recipient_of(recipient);
  if (r.is_account) return device_account && *device_account == r.id;
  return device == r.id;
}

// Tracks the frame, then offers it to the queues; the record exists before any recipient can
// acknowledge. NotDelivered when no queue took it (the record is gone again; `full` names the
// live queues that were at their bound), MidTaken when the mid is another sender's (the sender
// has heard E_OFFLINE).
enum class Handed { Delivered, NotDelivered, MidTaken };

Handed track_and_hand(NodeState& state, const Frame& frame, std::string_view frame_json,
                      const std::string& sender, const std::vector<OutgoingSender>& targets,
                      std::vector<OutgoingSender>& full) {
  if (targets.empty()) return Handed::NotDelivered;
  const std::uint64_t seq = state.next_seq.fetch_add(1);
  if (!node_track_delivery(state, frame.mid,
                           PendingDelivery{sender, *frame.to, std::string(frame_json), seq,
                                           state.now(), false})) {
    node_notify_error(state, sender, frame.mid, ErrorCode::E_OFFLINE);
    return Handed::MidTaken;
  }
  // The frame is forwarded exactly as received: its text is the text we got.
  const std::string text(frame_json);
  bool delivered = false;
  for (const OutgoingSender& q : targets) {
    switch (q->offer(text)) {
      case OutgoingQueue::Offer::Queued: delivered = true; break;
      case OutgoingQueue::Offer::Full: full.push_back(q); break;
      case OutgoingQueue::Offer::Closed: break;
    }
  }
  if (delivered) return Handed::Delivered;
  (void)node_take_delivery(state, frame.mid,
                           [seq](const PendingDelivery& r) { return r.seq == seq; });
  return Handed::NotDelivered;
}

// A frame that no device took: stored when it asks for it and the recipient has storage on,
// and then handed to the connections that were full; otherwise the sender hears E_OFFLINE, so
// that its own resend rule applies. That holds too when the store is full for a recipient that
// is online but behind: an E_QUOTA would start no resend.
void not_taken(NodeState& state, const Frame& frame, std::string_view frame_json,
               const std::string& sender, const std::string& key, bool store_enabled,
               const std::vector<OutgoingSender>& full) {
  if (!store_enabled || !frame.store) {
    node_notify_error(state, sender, frame.mid, ErrorCode::E_OFFLINE);
    return;
  }
  const ErrorCode over_quota = full.empty() ? ErrorCode::E_QUOTA : ErrorCode::E_OFFLINE;
  if (!node_store_frame(state, frame.mid, std::string(frame_json), sender, key, over_quota)) return;
  for (const OutgoingSender& q : full) node_hand_stored(state, q, frame.mid);
}

}  // namespace

void node_handle_msg(NodeState& state, std::uint64_t conn_id, const Frame& frame,
                     std::string_view frame_json) {
  auto device = connection_device_id(state, conn_id);
  if (!device || !frame.from || !frame.to || *frame.from != *device) return;
  const std::string& sender = *device;
  const Recipient to = recipient_of(*frame.to);

  if (to.is_account) {
    std::optional<AccountRecord> account;
    {
      std::shared_lock lock(state.accounts_mutex);
      account = state.accounts->get_account(to.id);
    }
    if (!account) {
      node_notify_error(state, sender, frame.mid, ErrorCode::E_NOUSER);
      return;
    }
    std::vector<OutgoingSender> targets;
    for (const std::string& d : device_ids_of(account->devices)) {
      auto senders = state.device_senders(d);
      targets.insert(targets.end(), senders.begin(), senders.end());
    }
    std::vector<OutgoingSender> full;
    switch (track_and_hand(state, frame, frame_json, sender, targets, full)) {
      case Handed::Delivered:
      case Handed::MidTaken:
        return;
      case Handed::NotDelivered:
        break;
    }
    not_taken(state, frame, frame_json, sender, to.key, account->store_enabled, full);
    return;
  }

  // A device with a live connection has authenticated, so some account lists it.
  std::vector<OutgoingSender> full;
  switch (track_and_hand(state, frame, frame_json, sender, state.device_senders(to.id), full)) {
    case Handed::Delivered:
    case Handed::MidTaken:
      return;
    case Handed::NotDelivered:
      break;
  }
  std::optional<std::pair<std::string, std::string>> owner;
  std::optional<bool> store_enabled;
  {
    std::shared_lock lock(state.accounts_mutex);
    owner = state.accounts->account_of_device(to.id);
    if (owner && frame.store) store_enabled = account_store_enabled(*state.accounts, owner);
  }
  if (!owner) {
    node_notify_error(state, sender, frame.mid, ErrorCode::E_NOUSER);
  } else {
    not_taken(state, frame, frame_json, sender, to.key, store_enabled.value_or(false), full);
  }
}

void node_handle_ack(NodeState& state, std::uint64_t conn_id, const Frame& frame) {
  Connection conn = state.find_connection(conn_id);
  if (!conn) return;
  std::optional<std::string> device, device_account;
  {
    std::lock_guard lock(conn->mutex);
    device = conn->device_id;
    device_account = conn->account_id;
  }
  if (!device || (frame.from && *frame.from != *device) || !frame.payload) return;
  auto ack = ack_payload_from_json(*frame.payload);
  if (!ack) return;

  // An acknowledgement from a device the frame was not meant for is dropped and leaves the
  // delivery waiting: otherwise anyone could fake a delivery or delete a stored frame.
  auto record = node_take_delivery(state, ack->ref_mid, [&](const PendingDelivery& r) {
    return may_acknowledge(r.recipient, *device, device_account);
  });
  if (ack->status != AckStatus::Delivered) return;

  if (record && !record->stored) {
    AckPayload delivered = ack_payload(ack->ref_mid);
    delivered.opk_low = ack->opk_low;
    node_route_to_device(
        state, record->sender,
        frame_with_payload(frame_with_route(new_frame(FrameKind::Ack), *device, record->sender),
                           ack_payload_to_json(delivered)));
    return;
  }

  // A stored frame is found through the queue, whether or not its record is still tracked
  // (records are evicted when the table is full).
  std::optional<StoredFrame> removed;
  {
    std::lock_guard lock(state.queue_mutex);
    auto where = state.queue.mid_index.find(ack->ref_mid);
    if (where != state.queue.mid_index.end() &&
        may_acknowledge(where->second, *device, device_account)) {
      removed = queue_remove_by_mid(state.queue, ack->ref_mid);
    }
  }
  // Already expired: the sender has had its expiry receipt and gets no second, contradicting one.
  if (!removed) return;
  AckPayload receipt = ack_payload(ack->ref_mid);
  receipt.deleted_at = state.now();
  receipt.node_sig =
      node_sign(state, crypto::view_of(deletion_signed_text(ack->ref_mid, *receipt.deleted_at)));
  node_route_to_device(state, removed->sender, ack_frame(receipt));
}

std::vector<std::pair<std::string, PendingDelivery>> pending_due(
    const std::unordered_map<std::string, PendingDelivery>& pending, std::uint64_t now) {
  std::vector<std::pair<std::string, PendingDelivery>> due;
  for (const auto& [mid, record] : pending) {
    if (record.stored) continue;
    const std::uint64_t age = now > record.sent_at ? now - record.sent_at : 0;
    if (age >= ACK_TIMEOUT_MS) due.emplace_back(mid, record);
  }
  return due;
}

void node_ack_sweep_tick(NodeState& state) {
  for (auto& [mid, copy] : state.pending.due(state.now())) {
    // A record acknowledged or stored in the meantime is no longer this sweep's to end.
    auto record = node_take_delivery(state, mid, [seq = copy.seq](const PendingDelivery& r) {
      return !r.stored && r.seq == seq;
    });
    if (record) node_end_unacknowledged(state, mid, std::move(*record));
  }
}

}  // namespace qv::relay
