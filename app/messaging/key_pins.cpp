/*
 * Keeps one 32-byte key per account as a kv row, written in the caller's store change and read
 * straight from the database.
 */
#include "app/messaging/key_pins.hpp"

#include <algorithm>

#include "app/store/rows.hpp"
#include "app/store/schema.hpp"

namespace qv {

std::string ikdh_pin_key(std::string_view account_id) {
  return "peer_ikdh:" + std::string(account_id);
}

std::optional<Key32> pinned_ikdh(db::Db& db, std::string_view account_id) {
  auto v = db::kv_get(db.connection, ikdh_pin_key(account_id));
  // A value of another length counts as no pin, as the copy fills exactly 32 bytes.
  if (!v || v->size() != 32) return std::nullopt;
  Key32 k;
  std::copy(v->begin(), v->end(), k.begin());
  return k;
}

bool pin_ikdh(StoreChange& change, std::string_view account_id, const Key32& ikdh) {
  return change.open() && change.keep(db::kv_put(change.db(), ikdh_pin_key(account_id), ikdh));
}

}  // namespace qv
