// hello, register and auth: how a connection learns the node and comes to speak for a device.
#include <algorithm>

#include "core/encoding.hpp"
#include "core/identity/keys.hpp"
#include "core/session/x3dh.hpp"
#include "relay/handlers.hpp"
#include "relay/presence.hpp"
#include "relay/recipient.hpp"
#include "relay/server.hpp"

namespace qv::relay {

namespace {

void send_delivered_ack(NodeState& state, std::uint64_t conn_id, const std::string& ref_mid) {
  node_send_frame(
      state, conn_id,
      frame_with_payload(new_frame(FrameKind::Ack),
                         ack_payload_to_json(AckPayload{ref_mid, AckStatus::Delivered, std::nullopt,
                                                        std::nullopt, false})));
}

std::optional<Key32> decode_key32(std::string_view text) {
  auto bytes = base64_decode(text);
  if (!bytes || bytes->size() != 32) return std::nullopt;
  Key32 key;
  std::copy(bytes->begin(), bytes->end(), key.begin());
  return key;
}

std::optional<Sig64> decode_sig64(std::string_view text) {
  auto bytes = base64_decode(text);
  if (!bytes || bytes->size() != 64) return std::nullopt;
  Sig64 sig;
  std::copy(bytes->begin(), bytes->end(), sig.begin());
  return sig;
}

bool verifies(const Key32& key, std::string_view message, std::string_view sig_b64) {
  auto sig = decode_sig64(sig_b64);
  return sig && crypto::ed25519_verify(key, crypto::view_of(message), *sig);
}

bool verifies(const Key32& key, crypto::ByteView message, std::string_view sig_b64) {
  auto sig = decode_sig64(sig_b64);
  return sig && crypto::ed25519_verify(key, message, *sig);
}

bool is_key32(std::string_view text) {
  return decode_key32(text).has_value();
}

// The refusal text of a registration, or nothing when it may be stored.
std::optional<std::string> check_registration(const RegisterPayload& p) {
  // One registration may not hold more than a keypkg.put batch or an account's devices, and
  // every key it stores must be one: otherwise a 129-byte keypkg.get could be made to answer
  // with a bundle of any size.
  if (p.opk_batch.size() > OPK_BATCH_MAX || p.devices.size() > ACCOUNT_DEVICES_MAX ||
      !is_key32(p.ikdh) ||
      !std::all_of(p.opk_batch.begin(), p.opk_batch.end(),
                   [](const OpkEntry& e) { return is_key32(e.key); })) {
    return "bad register payload";
  }
  auto ik = decode_key32(p.ik);
  if (!ik) return "bad ik";
  if (short_key_code(*ik) != p.account_id) return "account_id/ik mismatch";
  if (!ed25519_point_decodes(*ik)) return "bad ik";
  // The signed prekey must be the identity's own, or a session could start on a forged one.
  auto spk = decode_key32(p.spk);
  if (!spk || !verifies(*ik, crypto::ByteView(*spk), p.spk_sig)) return "spk sig invalid";
  for (const DeviceEntry& d : p.devices) {
    if (!verifies(*ik, device_signed_text(d.device_id, d.ek), d.sig)) return "device sig invalid";
  }
  // A device id must name its own key, or an account could claim another person's device and
  // receive or acknowledge that device's frames.
  for (const DeviceEntry& d : p.devices) {
    auto ek = decode_key32(d.ek);
    if (!ek || key_fingerprint_hex(*ek) != d.device_id) return "device_id/ek mismatch";
  }
  return std::nullopt;
}

}  // namespace

void node_handle_hello(NodeState& state, std::uint64_t conn_id, const Frame& frame) {
  HelloReply reply{frame.mid, 1, state.identity.node_fp, state.now()};
  node_send_frame(state, conn_id,
                  frame_with_payload(new_frame(FrameKind::Hello), hello_reply_to_json(reply)));
}

void node_handle_register(NodeState& state, std::uint64_t conn_id, const Frame& frame) {
  auto refuse = [&](const std::string& text) {
    node_send_error(state, conn_id, frame.mid, ErrorCode::E_AUTH, text);
  };
  if (!frame.payload) return refuse("bad register payload");
  auto payload = register_payload_from_json(*frame.payload);
  if (!payload) return refuse("bad register payload");
  if (auto refusal = check_registration(*payload)) return refuse(*refusal);
  // Anyone may replay an account's public keys, so only a connection already authenticated as
  // one of the account's devices may change its keys and prekeys; others may add devices, each
  // signed by the account's ik.
  const bool owner = connection_account_id(state, conn_id) == payload->account_id;
  {
    std::lock_guard lock(state.accounts_mutex);
    auto existing = state.accounts->get_account(payload->account_id);
    if (existing && existing->ik != payload->ik) return refuse("account ik is immutable");
    if (existing) {
      std::size_t count = existing->devices.size();
      for (const DeviceEntry& d : payload->devices) count += !existing->devices.contains(d.device_id);
      if (count > ACCOUNT_DEVICES_MAX) return refuse("bad register payload");
    }
    state.accounts->upsert_account(*payload, owner);
  }
  send_delivered_ack(state, conn_id, frame.mid);
}

void node_handle_auth(NodeState& state, std::uint64_t conn_id, const Frame& frame) {
  auto refuse = [&](ErrorCode code, const std::string& text) {
    node_send_error(state, conn_id, frame.mid, code, text);
  };
  if (!frame.payload) return refuse(ErrorCode::E_AUTH, "bad auth payload");
  auto payload = auth_payload_from_json(*frame.payload);
  if (!payload) return refuse(ErrorCode::E_AUTH, "bad auth payload");
  const AuthPayload& auth = *payload;

  const std::uint64_t now = state.now();
  const std::uint64_t skew = now > auth.ts ? now - auth.ts : auth.ts - now;
  if (skew > AUTH_WINDOW_MS) return refuse(ErrorCode::E_AUTH, "auth ts out of window");

  std::optional<std::pair<std::string, std::string>> owner;
  {
    std::shared_lock lock(state.accounts_mutex);
    owner = state.accounts->account_of_device(auth.device_id);
  }
  if (!owner) return refuse(ErrorCode::E_NOUSER, "unknown device");
  const auto& [account_id, device_key] = *owner;

  std::string signed_text = auth_signed_text(state.identity.node_fp, auth.ts, auth.nonce);
  auto key = decode_key32(device_key);
  if (!key || !verifies(*key, signed_text, auth.sig)) {
    return refuse(ErrorCode::E_AUTH, "auth sig invalid");
  }

  {
    std::lock_guard lock(state.auth_nonces_mutex);
    auto& nonces = state.auth_nonces[auth.device_id];
    prune_nonces(nonces, now);
    if (!nonces.try_emplace(auth.nonce, now).second) {
      return refuse(ErrorCode::E_AUTH, "auth nonce replayed");
    }
  }
  // Bound and announced in one step under the device's lock (node_bind_device).
  if (Connection conn = state.find_connection(conn_id)) {
    node_bind_device(state, conn, auth.device_id, account_id);
  }
  send_delivered_ack(state, conn_id, frame.mid);
}

void prune_nonces(std::unordered_map<std::string, std::uint64_t>& nonces, std::uint64_t now) {
  std::erase_if(nonces, [now](const auto& entry) {
    const std::uint64_t at = entry.second;
    return (now > at ? now - at : at - now) > AUTH_WINDOW_MS;
  });
}

std::string node_sign(const NodeState& state, crypto::ByteView message) {
  return base64_encode(state.identity.signing_key.sign(message));
}

}  // namespace qv::relay
