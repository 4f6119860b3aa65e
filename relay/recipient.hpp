// Who a "msg" frame is for, and which device a connection speaks for.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "relay/node_state.hpp"

namespace qv::relay {

struct Recipient {
  bool is_account = false;
  std::string id;   // the account id, trimmed and upper-cased; or the device id as sent
  std::string key;  // the store-and-forward queue key: "acct:<id>" or the device id
};

// "acct:" (exactly, lower case) names an account; anything else is a device id.
Recipient recipient_of(std::string_view to);

// The device the connection has authenticated as; empty when it has not, or is gone.
std::optional<std::string> connection_device_id(NodeState& state, std::uint64_t conn_id);

// The account of the device the connection has authenticated as.
std::optional<std::string> connection_account_id(NodeState& state, std::uint64_t conn_id);

// The account that lists the device, if any.
std::optional<std::string> account_of_device_id(NodeState& state, const std::string& device_id);

}  // namespace qv::relay
