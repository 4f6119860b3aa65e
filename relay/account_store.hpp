// The node's accounts: the AccountStore interface, its in-memory implementation, and the
// key package made from a copy of one account.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/protocol/payloads.hpp"

namespace qv::relay {

// One registered account; the account id is the key it is kept under. Key texts are kept
// exactly as registered.
struct AccountRecord {
  std::string nickname_hash;
  std::string ik;
  std::string ikdh;
  std::string spk;
  std::string spk_sig;
  std::unordered_map<std::string, std::string> devices;  // device id -> ek text
  std::map<std::uint32_t, std::string> opks;             // ascending id order
  std::uint32_t spk_epoch = 0;
  bool store_enabled = false;
};

// Called with the node's accounts lock held (shared for the const operations); implementations
// take no lock of their own.
class AccountStore {
 public:
  virtual ~AccountStore() = default;
  // Creates the account from the payload, or adds the payload's devices to it; an existing
  // account's keys and one-time prekeys change only when keys is true.
  virtual void upsert_account(const RegisterPayload& payload, bool keys) = 0;
  virtual std::optional<AccountRecord> get_account(const std::string& account_id) const = 0;
  virtual void remove_opk(const std::string& account_id, std::uint32_t id) = 0;
  virtual bool add_opks(const std::string& account_id, const std::vector<OpkEntry>& entries) = 0;
  // (account id, device key text) of the account that lists the device.
  virtual std::optional<std::pair<std::string, std::string>> account_of_device(
      const std::string& device_id) const = 0;
  virtual bool set_store_enabled(const std::string& account_id, bool enabled) = 0;
  // The account's device ids, without copying the rest of its record; empty when unknown.
  virtual std::vector<std::string> device_ids(const std::string& account_id) const = 0;
};

class MemoryAccountStore final : public AccountStore {
 public:
  void upsert_account(const RegisterPayload& payload, bool keys) override;
  std::optional<AccountRecord> get_account(const std::string& account_id) const override;
  void remove_opk(const std::string& account_id, std::uint32_t id) override;
  bool add_opks(const std::string& account_id, const std::vector<OpkEntry>& entries) override;
  std::optional<std::pair<std::string, std::string>> account_of_device(
      const std::string& device_id) const override;
  bool set_store_enabled(const std::string& account_id, bool enabled) override;
  std::vector<std::string> device_ids(const std::string& account_id) const override;

 private:
  std::unordered_map<std::string, AccountRecord> accounts_;
  // Device id -> account id, so a lookup does not visit every account. A device listed by two
  // accounts stays with the one that registered it first, so a later account cannot take it over.
  std::unordered_map<std::string, std::string> device_index_;
};

// Copies of the device ids of one account, in the map's iteration order.
std::vector<std::string> device_ids_of(const std::unordered_map<std::string, std::string>& devices);

// Takes the lowest one-time prekey out of the copy and makes the key package; opk_low is left
// false for the caller to set.
KeyPackageReply node_take_opk(AccountRecord& record, const std::string& account_id);

}  // namespace qv::relay
