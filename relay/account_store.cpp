/*
 * Keeps accounts in memory, with a second index from device id to account id. Registration fills
 * both maps, and account_of_device goes through the index and then confirms the device in the
 * account's own record. Lookups hand out copies, so changes to stored accounts go through the
 * store's methods. node_take_opk works on a record passed by reference and uses up one of its
 * one-time prekeys.
 */
#include "relay/account_store.hpp"

namespace qv::relay {

void MemoryAccountStore::upsert_account(const RegisterPayload& payload, bool keys) {
  auto [it, created] = accounts_.try_emplace(payload.account_id);
  AccountRecord& record = it->second;
  // A known account registering with keys false keeps its stored keys and nickname hash; its
  // devices are still merged below.
  if (created || keys) {
    record.nickname_hash = payload.nickname_hash;
    record.ik = payload.ik;
    record.ikdh = payload.ikdh;
    record.spk_epoch = payload.spk_epoch;
    record.spk = payload.spk;
    record.spk_sig = payload.spk_sig;
    // Adds to the keys already held; a repeated id replaces the earlier key.
    for (const OpkEntry& e : payload.opk_batch) record.opks[e.id] = e.key;
  }
  for (const DeviceEntry& d : payload.devices) {
    record.devices[d.device_id] = d.ek;
    // The first account to list a device keeps answering for it.
    device_index_.try_emplace(d.device_id, payload.account_id);
  }
}

std::optional<AccountRecord> MemoryAccountStore::get_account(const std::string& account_id) const {
  auto it = accounts_.find(account_id);
  if (it == accounts_.end()) return std::nullopt;
  return it->second;
}

void MemoryAccountStore::remove_opk(const std::string& account_id, std::uint32_t id) {
  auto it = accounts_.find(account_id);
  if (it != accounts_.end()) it->second.opks.erase(id);
}

bool MemoryAccountStore::add_opks(const std::string& account_id,
                                  const std::vector<OpkEntry>& entries) {
  auto it = accounts_.find(account_id);
  if (it == accounts_.end()) return false;
  for (const OpkEntry& e : entries) it->second.opks[e.id] = e.key;
  return true;
}

std::optional<std::pair<std::string, std::string>> MemoryAccountStore::account_of_device(
    const std::string& device_id) const {
  auto idx = device_index_.find(device_id);
  if (idx == device_index_.end()) return std::nullopt;
  // The index alone is not enough: the account must exist and still list the device, otherwise the
  // answer is empty.
  auto acct = accounts_.find(idx->second);
  if (acct == accounts_.end()) return std::nullopt;
  auto dev = acct->second.devices.find(device_id);
  if (dev == acct->second.devices.end()) return std::nullopt;
  return std::pair{acct->first, dev->second};
}

bool MemoryAccountStore::set_store_enabled(const std::string& account_id, bool enabled) {
  auto it = accounts_.find(account_id);
  if (it == accounts_.end()) return false;
  it->second.store_enabled = enabled;
  return true;
}

// An unknown account and one without devices both give an empty list.
std::vector<std::string> MemoryAccountStore::device_ids(const std::string& account_id) const {
  auto it = accounts_.find(account_id);
  if (it == accounts_.end()) return {};
  return device_ids_of(it->second.devices);
}

std::vector<std::string> device_ids_of(
    const std::unordered_map<std::string, std::string>& devices) {
  std::vector<std::string> ids;
  ids.reserve(devices.size());
  // The order is that of the hash map, so callers cannot rely on it.
  for (const auto& [id, key] : devices) ids.push_back(id);
  return ids;
}

// Pass the stored record, not a copy from get_account, or the same one-time prekey would be given
// out again. With none left the reply simply has no opk.
KeyPackageReply node_take_opk(AccountRecord& record, const std::string& account_id) {
  KeyPackageReply reply;
  if (!record.opks.empty()) {
    auto first = record.opks.begin();
    // Copied before the erase, which invalidates the iterator.
    reply.opk = OpkEntry{first->first, first->second};
    record.opks.erase(first);
  }
  reply.account_id = account_id;
  reply.ik = record.ik;
  reply.ikdh = record.ikdh;
  reply.spk = record.spk;
  reply.spk_sig = record.spk_sig;
  reply.spk_epoch = record.spk_epoch;
  // Counted after the removal: a record that held 3 keys reports 2.
  reply.opk_left = record.opks.size();
  reply.opk_low = false;
  reply.devices = device_ids_of(record.devices);
  return reply;
}

}  // namespace qv::relay
