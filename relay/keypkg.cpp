// Key packages: handing out prekey bundles and taking new one-time prekeys.
#include <mutex>
#include <shared_mutex>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/encoding.hpp"
#include "core/protocol/frame.hpp"
#include "core/protocol/payloads.hpp"
#include "relay/acks.hpp"
#include "relay/delivery.hpp"
#include "relay/handlers.hpp"
#include "relay/recipient.hpp"
#include "relay/server.hpp"

namespace qv::relay {
namespace {

constexpr std::uint64_t OPK_LOW_MARK = 20;

// The low-stock notice goes to every live connection of the account's devices, and is lost
// when none is connected or its queue is full (anyone may fetch bundles, so these notices must
// not fill it; the next fetch sends one again).
void send_opk_low_notice(NodeState& state, const std::string& account_id) {
  auto text = serialize_frame(
      frame_with_payload(new_frame(FrameKind::PresencePub), opk_low_notice_to_json({account_id})));
  if (!text) return;
  std::vector<std::string> devices;
  {
    std::shared_lock lock(state.accounts_mutex);
    devices = state.accounts->device_ids(account_id);
  }
  for (const std::string& d : devices) (void)node_offer_to_device(state, d, *text);
}

}  // namespace

void node_handle_keypkg_get(NodeState& state, std::uint64_t conn_id, const Frame& frame) {
  std::optional<std::string> account_id;
  if (frame.payload) {
    if (const json::Value* v = frame.payload->find("account_id"); v && v->as_string()) {
      account_id = *v->as_string();
    }
  }
  if (!account_id) {
    node_send_error(state, conn_id, frame.mid, ErrorCode::E_AUTH, "missing account_id");
    return;
  }

  std::optional<Frame> reply;
  bool low = false;
  {
    // Held from the copy to the removal, so no prekey is ever handed out twice.
    std::lock_guard lock(state.accounts_mutex);
    auto record = state.accounts->get_account(*account_id);
    if (!record) {
      node_send_error(state, conn_id, frame.mid, ErrorCode::E_NOUSER, "unknown account");
      return;
    }
    KeyPackageReply bundle = node_take_opk(*record, *account_id);
    if (bundle.opk) state.accounts->remove_opk(*account_id, bundle.opk->id);
    low = bundle.opk_left < OPK_LOW_MARK;
    bundle.opk_low = low;
    json::Value payload = node_bundle_json(bundle);
    payload.set("ref_mid", frame.mid);
    reply = frame_with_payload(new_frame(FrameKind::KeypkgGet), std::move(payload));
  }
  node_send_frame(state, conn_id, *reply);
  if (low) send_opk_low_notice(state, *account_id);
}

void node_handle_keypkg_put(NodeState& state, std::uint64_t conn_id, const Frame& frame) {
  auto account = connection_account_id(state, conn_id);
  if (!account) {
    node_send_error(state, conn_id, frame.mid, ErrorCode::E_AUTH, "auth required");
    return;
  }
  const json::Value* batch_json = frame.payload ? frame.payload->find("opk_batch") : nullptr;
  auto batch = batch_json ? opk_entry_from_json(*batch_json)
                          : CoreResult<std::vector<OpkEntry>>(err(CoreError::format("")));
  if (!batch) {
    node_send_error(state, conn_id, frame.mid, ErrorCode::E_AUTH, "bad keypkg.put payload");
    return;
  }
  if (batch->empty() || batch->size() > OPK_BATCH_MAX) {
    node_send_error(state, conn_id, frame.mid, ErrorCode::E_AUTH, "opk batch size out of range");
    return;
  }
  for (const OpkEntry& e : *batch) {
    auto key = base64_decode(e.key);
    if (!key || key->size() != 32) {
      node_send_error(state, conn_id, frame.mid, ErrorCode::E_AUTH, "invalid opk key");
      return;
    }
  }
  std::lock_guard lock(state.accounts_mutex);
  if (!state.accounts->add_opks(*account, *batch)) {
    node_send_error(state, conn_id, frame.mid, ErrorCode::E_NOUSER, "unknown account");
    return;
  }
  node_send_frame(state, conn_id, ack_frame(ack_payload(frame.mid)));
}

}  // namespace qv::relay
