// A contact's session at work on application messages: sealing one into a "msg" frame from
// this device, and keeping the session in the store once an incoming envelope advanced it.
#pragma once

#include <string>
#include <string_view>

#include "app/state/context.hpp"
#include "app/store/store.hpp"
#include "core/protocol/app_message.hpp"
#include "core/protocol/frame.hpp"
#include "core/session/envelope.hpp"

namespace qv {

// Messages that the node keeps for an offline recipient who turned storage on: chat messages
// except typing notices, and profile updates.
bool stored_by_node(AppMessageType type);

// The address of a contact's every device: "acct:" and the account id.
std::string to_account(std::string_view account_id);

// Seals the message with the session ("加密失败：" and the core's text on failure) and
// builds its "msg" frame from this device. Only the outbox calls it.
Result<Frame, std::string> seal_to_frame(UnlockedIdentity& u, Session& session,
                                         const AppMessage& message, std::string frame_mid,
                                         std::string_view to);

// Writes the contact's session (opened by an incoming envelope) into the open store in a change
// of its own ("本地库未打开" without one). Takes the `db` lock; the caller holds
// `unlocked_identity`.
db::DbResult<void> keep_session(Context& ctx, const UnlockedIdentity& u,
                                std::string_view account_id, const Session& session);

}  // namespace qv
