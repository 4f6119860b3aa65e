// The home node's shared state: its identity, accounts, live connections, queue, deliveries
// waiting for an acknowledgement and remembered authentication nonces.
//
// Nothing on the message path takes a lock over the whole node: connections, the device and
// follower indexes and the pending table are split into shards by key, each with its own lock.
//
// Lock order: a device shard, then a follower shard, then one connection's own lock, then an
// outgoing queue (presence changes are pushed under the device's lock, so that followers hear
// them in the order they happened). `queue` before `pending` (a shard) before the recipient
// loads; `queue` before any lock that pushing a frame takes; `accounts` before those too. No
// lock is held across a suspension point.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/identity/keys.hpp"
#include "core/protocol/frame.hpp"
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
  // A peer that sends nothing, not even the answer to our pings, for this long is closed.
  std::chrono::milliseconds idle_timeout{300000};
  // A connection that has not authenticated this long after its handshake is closed.
  std::chrono::milliseconds auth_timeout{60000};
  // Pause after a failed accept, so that running out of descriptors does not spin.
  std::chrono::milliseconds accept_retry_delay{100};
  // Connections the system may hold for the listener before they are accepted; 0 means the
  // system's maximum.
  int listen_backlog = 0;
  // A peer that takes in nothing of one message for this long is closed: it does not read.
  std::chrono::milliseconds write_timeout{60000};
  // Text held for one connection and not yet written: a delivery past it is refused (stored or
  // answered E_OFFLINE, as for a recipient with no device online); replies and notices past
  // twice it close the connection.
  std::size_t outgoing_max_bytes = 16u * 1024u * 1024u;
  // Frame text held for one recipient and not yet acknowledged; past it, the oldest deliveries
  // are ended as if their acknowledgement had timed out.
  std::size_t pending_max_bytes = 16u * 1024u * 1024u;
  // Shards of the pending table; eviction beyond PENDING_MAX is oldest-first within a shard.
  std::size_t pending_shards = 16;
  // Where the node's "[relay]" lines go; empty means standard error.
  std::function<void(std::string_view)> log;
  // Called before each frame is handled; lets tests make a handler fail.
  std::function<void(const Frame&)> before_frame;
};

struct NodeIdentity {
  std::string node_fp;
  SigningKey signing_key;  // wipes its secret when released
};

// One live connection. The connection's own task reads and writes it; other threads read its
// device (presence) under its lock.
struct ConnectionEntry {
  ConnectionEntry(std::uint64_t id, OutgoingSender out, std::function<void()> closer)
      : id(id), outgoing(std::move(out)), close(std::move(closer)) {}

  const std::uint64_t id;
  const OutgoingSender outgoing;
  // Ends the connection from any thread.
  const std::function<void()> close;

  mutable std::mutex mutex;
  std::optional<std::string> device_id;   // set by a successful "auth"
  std::optional<std::string> account_id;  // the account that lists device_id
  std::unordered_set<std::string> presence_subs;

  std::optional<std::string> device() const {
    std::lock_guard lock(mutex);
    return device_id;
  }
  std::optional<std::string> account() const {
    std::lock_guard lock(mutex);
    return account_id;
  }
};
using Connection = std::shared_ptr<ConnectionEntry>;

// One frame handed to a live recipient (or lying in the queue) and not yet acknowledged.
struct PendingDelivery {
  std::string sender;
  std::string recipient;
  std::string frame_json;
  std::uint64_t seq = 0;
  std::uint64_t sent_at = 0;
  bool stored = false;
};

template <class Map>
struct Shard {
  mutable std::mutex mutex;
  Map map;
};

// A fixed number of shards, chosen by the key's hash.
template <class Key, class Map>
class Sharded {
 public:
  explicit Sharded(std::size_t n = 64) : shards_(n) {}
  Shard<Map>& of(const Key& key) { return shards_[std::hash<Key>{}(key) % shards_.size()]; }
  const Shard<Map>& of(const Key& key) const {
    return shards_[std::hash<Key>{}(key) % shards_.size()];
  }
  std::vector<Shard<Map>>& all() { return shards_; }
  const std::vector<Shard<Map>>& all() const { return shards_; }

 private:
  std::vector<Shard<Map>> shards_;
};

// Deliveries waiting for an acknowledgement, by mid.
class PendingTable {
 public:
  explicit PendingTable(std::size_t shards);

  struct Insert {
    bool taken = false;  // another sender's delivery holds the mid; nothing was changed
    std::optional<PendingDelivery> replaced;
    std::vector<PendingDelivery> evicted;  // beyond PENDING_MAX, oldest first
  };
  // Records the delivery under mid; a record of the same sender is replaced.
  Insert insert(const std::string& mid, PendingDelivery record);
  // Removes and returns the record of mid when there is one and keep(record) is false.
  std::optional<PendingDelivery> take(const std::string& mid,
                                      const std::function<bool(const PendingDelivery&)>& ok = {});
  std::optional<PendingDelivery> find(const std::string& mid) const;
  bool contains(const std::string& mid) const { return find(mid).has_value(); }
  bool erase(const std::string& mid) { return take(mid).has_value(); }
  std::size_t size() const { return size_.load(); }
  std::size_t order_size() const;
  // (mid, copy) of every live delivery at least ACK_TIMEOUT_MS old at now.
  std::vector<std::pair<std::string, PendingDelivery>> due(std::uint64_t now) const;

 private:
  struct Part {
    std::unordered_map<std::string, PendingDelivery> records;
    std::deque<std::string> order;  // eviction order; mids already gone are passed over
  };
  Sharded<std::string, Part> shards_;
  std::atomic<std::size_t> size_{0};
};

// Bytes of live frame text held per recipient, oldest delivery first.
class RecipientLoads {
 public:
  struct Load {
    std::size_t bytes = 0;
    std::map<std::uint64_t, std::pair<std::string, std::size_t>> live;  // seq -> (mid, size)
  };
  // Adds the delivery; returns (mid, seq) of the oldest ones that must end for the total to
  // stay within max_bytes (they are no longer counted).
  std::vector<std::pair<std::string, std::uint64_t>> add(const std::string& recipient,
                                                         std::uint64_t seq, const std::string& mid,
                                                         std::size_t size, std::size_t max_bytes);
  void remove(const std::string& recipient, std::uint64_t seq);
  std::size_t bytes(const std::string& recipient) const;

 private:
  Sharded<std::string, std::unordered_map<std::string, Load>> shards_;
};

struct NodeState : std::enable_shared_from_this<NodeState> {
  NodeState(NodeIdentity id, std::unique_ptr<AccountStore> store, NodeConfig cfg);

  // The node clock.
  std::uint64_t now() const;
  // One "[relay]" line.
  void log(const std::string& line) const;

  // Live connections.
  void add_connection(Connection c);
  Connection find_connection(std::uint64_t conn_id) const;
  Connection remove_connection(std::uint64_t conn_id);
  std::size_t connection_count() const;
  std::vector<Connection> all_connections() const;

  // The queues of the device's authenticated connections.
  std::vector<OutgoingSender> device_senders(const std::string& device_id) const;
  bool device_online(const std::string& device_id) const;

  const NodeIdentity identity;
  const NodeConfig config;

  mutable std::shared_mutex accounts_mutex;
  std::unique_ptr<AccountStore> accounts;

  std::mutex queue_mutex;
  FrameQueue queue;

  Sharded<std::uint64_t, std::unordered_map<std::uint64_t, Connection>> connections;
  // Device id -> its authenticated connections.
  Sharded<std::string, std::unordered_map<std::string, std::vector<Connection>>> devices;
  // Account id -> connections that follow its presence.
  Sharded<std::string, std::unordered_map<std::string, std::unordered_map<std::uint64_t, Connection>>>
      followers;

  PendingTable pending;
  RecipientLoads loads;

  std::mutex auth_nonces_mutex;
  std::unordered_map<std::string, std::unordered_map<std::string, std::uint64_t>> auth_nonces;

  // Connection ids and delivery sequence numbers alike.
  std::atomic<std::uint64_t> next_seq{0};

  // Set by stop_node; the accept loop and the sweeps end, every connection is closed.
  std::atomic<bool> stopped{false};
  std::mutex stop_mutex;
  std::vector<std::function<void()>> on_stop;

 private:
  std::atomic<std::size_t> connection_count_{0};
};

// A fresh node identity from 32 bytes of the operating system's random source.
NodeIdentity make_node_identity();

}  // namespace qv::relay
