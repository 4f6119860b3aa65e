// The home node's shared state: its identity, accounts, live connections, queue, deliveries
// waiting for an acknowledgement and remembered authentication nonces, each behind its own lock.
//
// Lock order: `connections` is innermost (anything that queues a frame takes it); `queue`
// before `pending` before `pending_order`; `queue` before `connections`; `accounts` before
// `connections` (the presence snapshot). No lock is held across a suspension point.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "core/identity/keys.hpp"
#include "relay/account_store.hpp"
#include "relay/outgoing.hpp"
#include "relay/queue.hpp"

namespace qv::relay {

inline constexpr std::size_t FRAME_TEXT_MAX_BYTES = 1048576;
inline constexpr std::uint64_t AUTH_WINDOW_MS = 300000;
inline constexpr std::size_t PENDING_MAX = 99999;
inline constexpr std::uint64_t ACK_TIMEOUT_MS = 6000;

// Everything about a node's running that tests or embedders may want to change.
struct NodeConfig {
  // The node clock in ms since the Unix epoch; empty means the wall clock (now_ms).
  std::function<std::uint64_t()> clock;
  std::chrono::milliseconds ack_sweep_interval{2000};
  std::chrono::milliseconds expiry_sweep_interval{60000};
  // False leaves the sweeps to whoever calls the one-shot sweep functions.
  bool run_sweeps = true;
  std::chrono::milliseconds handshake_timeout{10000};
  // Pause after a failed accept, so that running out of descriptors does not spin.
  std::chrono::milliseconds accept_retry_delay{100};
  // A connection whose unsent text passes this is closed.
  std::size_t outgoing_max_bytes = 16u * 1024u * 1024u;
};

struct NodeIdentity {
  std::string node_fp;
  SigningKey signing_key;  // wipes its secret when released
};

struct ConnectionEntry {
  std::optional<std::string> device_id;  // set by a successful "auth"
  std::unordered_set<std::string> presence_subs;
  OutgoingSender outgoing;
};

// One frame handed to a live recipient (or lying in the queue) and not yet acknowledged.
struct PendingDelivery {
  std::string sender;
  std::string recipient;
  std::string frame_json;
  std::uint64_t seq = 0;
  std::uint64_t sent_at = 0;
  bool stored = false;
};

struct NodeState {
  NodeState(NodeIdentity id, std::unique_ptr<AccountStore> store, NodeConfig cfg);

  // The node clock.
  std::uint64_t now() const;

  const NodeIdentity identity;
  const NodeConfig config;

  std::mutex accounts_mutex;
  std::unique_ptr<AccountStore> accounts;

  std::mutex queue_mutex;
  FrameQueue queue;

  std::mutex connections_mutex;
  std::unordered_map<std::uint64_t, ConnectionEntry> connections;

  std::mutex pending_mutex;
  std::unordered_map<std::string, PendingDelivery> pending;

  std::mutex pending_order_mutex;
  std::deque<std::string> pending_order;

  std::mutex auth_nonces_mutex;
  std::unordered_map<std::string, std::unordered_map<std::string, std::uint64_t>> auth_nonces;

  // Connection ids and delivery sequence numbers alike.
  std::atomic<std::uint64_t> next_seq{0};
};

// A fresh node identity from 32 bytes of the operating system's random source.
NodeIdentity make_node_identity();

}  // namespace qv::relay
