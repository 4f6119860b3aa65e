// The identity key pinned for each contact when the user added it, so that no node can put a
// key of its own in its place later.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "app/state/store_change.hpp"
#include "app/store/store.hpp"
#include "core/bytes.hpp"

namespace qv {

// The kv row of the pin: "peer_ikdh:" and the account id.
std::string ikdh_pin_key(std::string_view account_id);
std::optional<Key32> pinned_ikdh(db::Db& db, std::string_view account_id);
// Pins `ikdh` in `change`; false when it could not be written (the change says why).
bool pin_ikdh(StoreChange& change, std::string_view account_id, const Key32& ikdh);

}  // namespace qv
