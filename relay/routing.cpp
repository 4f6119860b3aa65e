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

void track_live(NodeState& state, const Frame& frame, std::string_view frame_json,
                const std::string& sender) {
  node_track_delivery(state, frame.mid,
                      PendingDelivery{sender, *frame.to, std::string(frame_json),
                                      state.next_seq.fetch_add(1), state.now(), false});
}

// Whether the acknowledging device is one the delivery was meant for: a device of the
// addressed account, or the addressed device itself. For a stored frame the recipient is its
// queue key, which has the same two forms.
bool may_acknowledge(const PendingDelivery& record, const std::string& device,
                     const std::optional<std::string>& device_account) {
  Recipient r = recipient_of(record.recipient);
  if (r.is_account) return device_account && *device_account == r.id;
  return device == r.id;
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
      std::lock_guard lock(state.accounts_mutex);
      account = state.accounts->get_account(to.id);
    }
    if (!account) {
      node_notify_error(state, sender, frame.mid, ErrorCode::E_NOUSER);
      return;
    }
    bool delivered = false;
    for (const std::string& d : device_ids_of(account->devices)) {
      delivered = node_route_to_device(state, d, frame) || delivered;
    }
    if (delivered) {
      track_live(state, frame, frame_json, sender);
    } else if (account->store_enabled && frame.store) {
      node_store_frame(state, frame.mid, std::string(frame_json), sender, to.key);
    } else {
      node_notify_error(state, sender, frame.mid, ErrorCode::E_OFFLINE);
    }
    return;
  }

  if (!account_of_device_id(state, to.id)) {
    node_notify_error(state, sender, frame.mid, ErrorCode::E_NOUSER);
    return;
  }
  if (node_route_to_device(state, to.id, frame)) {
    track_live(state, frame, frame_json, sender);
    return;
  }
  std::optional<bool> store_enabled;
  if (frame.store) {
    std::lock_guard lock(state.accounts_mutex);
    store_enabled =
        account_store_enabled(*state.accounts, state.accounts->account_of_device(to.id));
  }
  if (store_enabled.value_or(false)) {
    node_store_frame(state, frame.mid, std::string(frame_json), sender, to.key);
  } else {
    node_notify_error(state, sender, frame.mid, ErrorCode::E_OFFLINE);
  }
}

void node_handle_ack(NodeState& state, std::uint64_t conn_id, const Frame& frame) {
  auto device = connection_device_id(state, conn_id);
  if (!device || (frame.from && *frame.from != *device) || !frame.payload) return;
  auto ack = ack_payload_from_json(*frame.payload);
  if (!ack) return;
  const auto device_account = account_of_device_id(state, *device);

  // An acknowledgement from a device the frame was not meant for is dropped and leaves the
  // delivery waiting: otherwise anyone could fake a delivery or delete a stored frame.
  std::optional<PendingDelivery> record;
  {
    std::lock_guard lock(state.pending_mutex);
    auto it = state.pending.find(ack->ref_mid);
    if (it == state.pending.end() || !may_acknowledge(it->second, *device, device_account)) {
      return;
    }
    record = std::move(it->second);
    state.pending.erase(it);
  }
  if (ack->status != AckStatus::Delivered) return;

  if (!record->stored) {
    AckPayload delivered = ack_payload(ack->ref_mid);
    delivered.opk_low = ack->opk_low;
    node_route_to_device(
        state, record->sender,
        frame_with_payload(frame_with_route(new_frame(FrameKind::Ack), *device, record->sender),
                           ack_payload_to_json(delivered)));
    return;
  }

  std::optional<StoredFrame> removed;
  {
    std::lock_guard lock(state.queue_mutex);
    removed = queue_remove_by_mid(state.queue, ack->ref_mid);
  }
  // Already expired: the sender has had its expiry receipt and gets no second, contradicting one.
  if (!removed) return;
  AckPayload receipt = ack_payload(ack->ref_mid);
  receipt.deleted_at = state.now();
  receipt.node_sig =
      node_sign(state, crypto::view_of(deletion_signed_text(ack->ref_mid, *receipt.deleted_at)));
  node_route_to_device(state, record->sender, ack_frame(receipt));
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
  std::vector<std::pair<std::string, PendingDelivery>> due;
  {
    std::lock_guard lock(state.pending_mutex);
    due = pending_due(state.pending, state.now());
  }
  for (const auto& [mid, copy] : due) {
    std::optional<PendingDelivery> record;
    {
      // A record acknowledged or stored in the meantime is no longer this sweep's to end.
      std::lock_guard lock(state.pending_mutex);
      auto it = state.pending.find(mid);
      if (it == state.pending.end() || it->second.stored) continue;
      record = std::move(it->second);
      state.pending.erase(it);
    }
    auto parsed = parse_frame(record->frame_json);
    if (!parsed) continue;
    if (!parsed->store) {
      node_notify_error(state, record->sender, mid, ErrorCode::E_OFFLINE);
      continue;
    }
    std::optional<std::string> key;
    {
      std::lock_guard lock(state.accounts_mutex);
      Recipient r = recipient_of(record->recipient);
      if (r.is_account) {
        auto account = state.accounts->get_account(r.id);
        if (account && account->store_enabled) key = r.key;
      } else {
        auto enabled = account_store_enabled(*state.accounts,
                                             state.accounts->account_of_device(record->recipient));
        if (enabled.value_or(false)) key = record->recipient;
      }
    }
    if (key) {
      node_store_frame(state, parsed->mid, std::move(record->frame_json), record->sender,
                       std::move(*key));
    } else {
      node_notify_error(state, record->sender, mid, ErrorCode::E_OFFLINE);
    }
  }
}

}  // namespace qv::relay
