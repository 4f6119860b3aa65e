/*
 * Implements the sharded tables behind the node's state: pending deliveries, byte loads per
 * recipient, and live connections with their device index. Each operation hashes its key to one
 * shard and works under that shard's lock, while whole-table reads lock the shards one after
 * another and so give no single snapshot. Results are returned as copies or shared pointers, so
 * callers can use them after the lock is gone. Totals are kept in atomics beside the shards.
 */
#include "relay/node_state.hpp"

#include <algorithm>
#include <cstdio>

#include "core/crypto/crypto.hpp"
#include "core/protocol/frame.hpp"
#include "relay/routing.hpp"

namespace qv::relay {

// At least one shard is needed because a key's shard is its hash modulo the shard count; a
// configured 0 becomes 1.
PendingTable::PendingTable(std::size_t shards) : shards_(std::max<std::size_t>(shards, 1)) {}

PendingTable::Insert PendingTable::insert(const std::string& mid, PendingDelivery record) {
  Insert result;
  auto& shard = shards_.of(mid);
  std::lock_guard lock(shard.mutex);
  Part& part = shard.map;
  auto existing = part.records.find(mid);
  // This check comes before eviction so that a refused insert leaves the table untouched.
  if (existing != part.records.end() && existing->second.sender != record.sender) {
    result.taken = true;
    return result;
  }
  // The size counts all shards but victims come only from this one, whose lock is held; the loop
  // therefore also stops when this shard has no mids left to give up.
  while (size_.load() > PENDING_MAX && !part.order.empty()) {
    auto victim = part.records.find(part.order.front());
    part.order.pop_front();
    // Passes over mids whose record is already gone, and the mid being inserted: its record is
    // replaced below and its place in the order renewed.
    if (victim == part.records.end() || victim->first == mid) continue;
    result.evicted.push_back(std::move(victim->second));
    part.records.erase(victim);
    size_.fetch_sub(1);
  }
  part.order.push_back(mid);
  // An existing record is left in place here, so it can be moved to the result before the new one
  // overwrites it.
  auto [it, added] = part.records.try_emplace(mid);
  if (added) {
    size_.fetch_add(1);
  } else {
    result.replaced = std::move(it->second);
  }
  it->second = std::move(record);
  // Acknowledged mids stay in the order list until eviction reaches them, and eviction runs
  // only when the table is full: without this the list would grow with every delivery ever
  // made. Dropping mids that have no record changes nothing that eviction would remove.
  if (part.order.size() > 2 * std::max<std::size_t>(part.records.size(), 1024)) {
    // With up to 1024 records this runs once the list passes 2048 mids, with 3000 records once it
    // passes 6000, so the cost of the scan is spread over many inserts.
    std::erase_if(part.order, [&](const std::string& m) { return !part.records.contains(m); });
  }
  return result;
}

// Lookup, check and removal happen under one lock, so of two threads taking the same mid only one
// gets the record. ok runs under that lock too and must not call back into the table.
std::optional<PendingDelivery> PendingTable::take(
    const std::string& mid, const std::function<bool(const PendingDelivery&)>& ok) {
  auto& shard = shards_.of(mid);
  std::lock_guard lock(shard.mutex);
  auto it = shard.map.records.find(mid);
  if (it == shard.map.records.end() || (ok && !ok(it->second))) return std::nullopt;
  PendingDelivery out = std::move(it->second);
  shard.map.records.erase(it);
  size_.fetch_sub(1);
  return out;
}

std::optional<PendingDelivery> PendingTable::find(const std::string& mid) const {
  const auto& shard = shards_.of(mid);
  std::lock_guard lock(shard.mutex);
  auto it = shard.map.records.find(mid);
  if (it == shard.map.records.end()) return std::nullopt;
  return it->second;
}

// Counts mids whose record is gone as well, so it can exceed size().
std::size_t PendingTable::order_size() const {
  std::size_t n = 0;
  for (const auto& shard : shards_.all()) {
    std::lock_guard lock(shard.mutex);
    n += shard.map.order.size();
  }
  return n;
}

// The records stay in the table and may be acknowledged before the caller acts on its copies, so a
// caller that ends one has to take it first.
std::vector<std::pair<std::string, PendingDelivery>> PendingTable::due(std::uint64_t now) const {
  std::vector<std::pair<std::string, PendingDelivery>> out;
  for (const auto& shard : shards_.all()) {
    std::lock_guard lock(shard.mutex);
    auto part = pending_due(shard.map.records, now);
    out.insert(out.end(), std::make_move_iterator(part.begin()), std::make_move_iterator(part.end()));
  }
  return out;
}

std::vector<std::pair<std::string, std::uint64_t>> RecipientLoads::add(
    const std::string& recipient, std::uint64_t seq, const std::string& mid, std::size_t size,
    std::size_t max_bytes) {
  std::vector<std::pair<std::string, std::uint64_t>> over;
  auto& shard = shards_.of(recipient);
  std::lock_guard lock(shard.mutex);
  Load& load = shard.map[recipient];
  load.live.emplace(seq, std::pair{mid, size});
  load.bytes += size;
  // The newest delivery stays even if it alone exceeds the bound. With a bound of 100 and sizes
  // 60, 30 and a new 50, the total of 140 drops to 80 by ending the 60.
  while (load.bytes > max_bytes && load.live.size() > 1) {
    auto oldest = load.live.begin();
    load.bytes -= oldest->second.second;
    // The map is ordered by seq, so its first entry is the oldest; the mid is moved out before the
    // entry is erased.
    over.emplace_back(std::move(oldest->second.first), oldest->first);
    load.live.erase(oldest);
  }
  return over;
}

void RecipientLoads::remove(const std::string& recipient, std::uint64_t seq) {
  auto& shard = shards_.of(recipient);
  std::lock_guard lock(shard.mutex);
  auto load = shard.map.find(recipient);
  if (load == shard.map.end()) return;
  auto it = load->second.live.find(seq);
  // The seq may already be gone, dropped by add; its bytes must not be subtracted twice.
  if (it != load->second.live.end()) {
    load->second.bytes -= it->second.second;
    load->second.live.erase(it);
  }
  // Erasing the empty entry keeps the map from growing with every recipient ever served.
  if (load->second.live.empty()) shard.map.erase(load);
}

std::size_t RecipientLoads::bytes(const std::string& recipient) const {
  const auto& shard = shards_.of(recipient);
  std::lock_guard lock(shard.mutex);
  auto load = shard.map.find(recipient);
  return load == shard.map.end() ? 0 : load->second.bytes;
}

// Members are initialized in declaration order, so config is ready when pending reads its shard
// count from it; cfg has been moved from by then.
NodeState::NodeState(NodeIdentity id, std::unique_ptr<AccountStore> store, NodeConfig cfg)
    : identity(std::move(id)),
      config(std::move(cfg)),
      accounts(std::move(store)),
      pending(config.pending_shards) {}

std::uint64_t NodeState::now() const {
  return config.clock ? config.clock() : now_ms();
}

void NodeState::log(const std::string& line) const {
  std::string text = "[relay] " + line;
  if (config.log) {
    // The callback gets a view of a local string and must copy it to keep it.
    config.log(text);
  } else {
    std::fprintf(stderr, "%s\n", text.c_str());
  }
}

void NodeState::add_connection(Connection c) {
  auto& shard = connections.of(c->id);
  std::lock_guard lock(shard.mutex);
  // The id is copied first because c is moved into the map. A duplicate id leaves the first
  // connection in place and the count unchanged.
  const std::uint64_t id = c->id;
  if (shard.map.emplace(id, std::move(c)).second) connection_count_.fetch_add(1);
}

Connection NodeState::find_connection(std::uint64_t conn_id) const {
  const auto& shard = connections.of(conn_id);
  std::lock_guard lock(shard.mutex);
  auto it = shard.map.find(conn_id);
  return it == shard.map.end() ? nullptr : it->second;
}

// Returns null when the id is already gone, so only one of several callers gets the connection and
// the count drops once. The device and follower indexes are not touched here.
Connection NodeState::remove_connection(std::uint64_t conn_id) {
  auto& shard = connections.of(conn_id);
  std::lock_guard lock(shard.mutex);
  auto it = shard.map.find(conn_id);
  if (it == shard.map.end()) return nullptr;
  Connection c = std::move(it->second);
  shard.map.erase(it);
  connection_count_.fetch_sub(1);
  return c;
}

std::size_t NodeState::connection_count() const {
  return connection_count_.load();
}

std::vector<Connection> NodeState::all_connections() const {
  std::vector<Connection> out;
  for (const auto& shard : connections.all()) {
    std::lock_guard lock(shard.mutex);
    for (const auto& [id, c] : shard.map) out.push_back(c);
  }
  return out;
}

std::vector<OutgoingSender> NodeState::device_senders(const std::string& device_id) const {
  std::vector<OutgoingSender> out;
  const auto& shard = devices.of(device_id);
  std::lock_guard lock(shard.mutex);
  auto it = shard.map.find(device_id);
  if (it == shard.map.end()) return out;
  out.reserve(it->second.size());
  // outgoing is const, so it is read without the connection's own lock; pushing happens after the
  // shard lock is released.
  for (const Connection& c : it->second) out.push_back(c->outgoing);
  return out;
}

bool NodeState::device_online(const std::string& device_id) const {
  const auto& shard = devices.of(device_id);
  std::lock_guard lock(shard.mutex);
  // The entry alone counts as online, even with an empty list, so whoever removes a device's last
  // connection must erase the entry too.
  return shard.map.contains(device_id);
}

NodeIdentity make_node_identity() {
  SecretKey32 seed = crypto::random_secret<32>();
  SigningKey key = signing_key_from_seed(seed);
  // The fingerprint is computed from the public key before the key is moved into the identity.
  std::string fp = node_fingerprint(key.public_key);
  return NodeIdentity{std::move(fp), std::move(key)};
}

}  // namespace qv::relay
