// The node's frame handlers, one per frame kind, called by node_handle_frames on the task of
// the requesting connection. Handlers never suspend and never fail: every problem becomes an
// err frame to the requester or is dropped.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/crypto/crypto.hpp"
#include "core/protocol/frame.hpp"
#include "relay/node_state.hpp"

namespace qv::relay {

// The most one-time prekeys one register or keypkg.put adds, and the most devices an account
// lists.
inline constexpr std::size_t OPK_BATCH_MAX = 100;
inline constexpr std::size_t ACCOUNT_DEVICES_MAX = 100;

// Dispatch by kind; text is the frame's JSON text exactly as received.
void node_handle_frames(NodeState& state, std::uint64_t conn_id, Frame frame,
                        std::string_view text);

// Session opening (hello, register, auth).
void node_handle_hello(NodeState& state, std::uint64_t conn_id, const Frame& frame);
void node_handle_register(NodeState& state, std::uint64_t conn_id, const Frame& frame);
void node_handle_auth(NodeState& state, std::uint64_t conn_id, const Frame& frame);

// Key packages.
void node_handle_keypkg_get(NodeState& state, std::uint64_t conn_id, const Frame& frame);
void node_handle_keypkg_put(NodeState& state, std::uint64_t conn_id, const Frame& frame);

// Message routing and acknowledgements.
void node_handle_msg(NodeState& state, std::uint64_t conn_id, const Frame& frame,
                     std::string_view frame_json);
void node_handle_ack(NodeState& state, std::uint64_t conn_id, const Frame& frame);

// Store-and-forward.
void node_handle_pull(NodeState& state, std::uint64_t conn_id, const Frame& frame);
void node_handle_store_set(NodeState& state, std::uint64_t conn_id, const Frame& frame);

// Presence and ping.
void node_handle_presence_sub(NodeState& state, std::uint64_t conn_id, const Frame& frame);
void node_handle_ping(NodeState& state, std::uint64_t conn_id, const Frame& frame);
// Tells every follower of the account that the device came online or went offline. Called
// with no lock of the state held.
void node_publish_presence(NodeState& state, const std::string& account_id,
                           const std::string& device_id, bool online);

// One tick of each periodic sweep; the node's timers call them, tests may call them directly.
void node_ack_sweep_tick(NodeState& state);
void node_expiry_sweep_tick(NodeState& state);

// The node's Ed25519 signature of message, as padded standard base64 (88 characters).
std::string node_sign(const NodeState& state, crypto::ByteView message);

// Forgets every nonce accepted more than AUTH_WINDOW_MS away from now.
void prune_nonces(std::unordered_map<std::string, std::uint64_t>& nonces, std::uint64_t now);

}  // namespace qv::relay
