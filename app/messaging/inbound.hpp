// The handlers of the frames that the node sends unasked. They run on the node connection's
// reader, one frame after another, and never wait for a reply on that connection: what must
// follow a save (acknowledgements, receipts, published keys) is queued behind it, and the
// reader goes on with the next frame while the save runs.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "app/state/context.hpp"
#include "core/json/value.hpp"
#include "core/protocol/frame.hpp"

namespace qv {

void handle_relay_frame(Context& ctx, Frame frame);
void handle_app_message(Context& ctx, Frame frame);
void top_up_one_time_prekeys(Context& ctx);

// One element of a presence snapshot as an account-level entry {account_id, online}; none
// when its device is unknown or the element is malformed.
std::optional<json::Value> snapshot_entry_to_presence(
    const std::map<std::string, std::string>& device_accounts, const json::Value& entry);

inline constexpr std::uint32_t OPK_TOPUP_COUNT = 25;
inline constexpr std::uint32_t OPK_TOPUP_STRIDE = 100;

}  // namespace qv
