// Pieces shared by the sending commands and the inbound handlers: sealing an application
// message into a "msg" frame, the order of message states, the pinned identity keys of
// contacts, and events that keep their place behind pending saves.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <functional>

#include <boost/asio/awaitable.hpp>

#include "app/state/context.hpp"
#include "app/store/rows.hpp"
#include "core/protocol/app_message.hpp"
#include "core/protocol/frame.hpp"
#include "core/session/envelope.hpp"

namespace qv {

inline constexpr std::size_t kTextMaxChars = 4000;
inline constexpr std::size_t kPeerNicknameMaxChars = 30;

// Unicode scalar values: the UTF-8 bytes that are not continuation bytes.
std::size_t count_chars(std::string_view text);
// The first `n` scalar values.
std::string first_chars(std::string_view text, std::size_t n);

// Messages that the node keeps for an offline recipient who turned storage on: chat messages
// except typing notices, and profile updates.
bool stored_by_node(AppMessageType type);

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

// States only move forward: sent, then queued or stored, then delivered, then read; retracted
// is final.
bool state_may_move(std::string_view from, std::string_view to);
enum class StateMove : std::uint8_t { moved, held, absent };
// Sets the state of the conversation's message when that moves it forward, in `change`; absent
// without a store. A state that could not be written is held, and fails the change.
StateMove advance_state(StoreChange& change, std::string_view account_id, std::string_view mid,
                        std::string_view state);

// The identity key pinned for a contact by add_contact ("peer_ikdh:" + account id).
std::string ikdh_pin_key(std::string_view account_id);
std::optional<Key32> pinned_ikdh(db::Db& db, std::string_view account_id);
// Pins `ikdh` in `change`; false when it could not be written (the change says why).
bool pin_ikdh(StoreChange& change, std::string_view account_id, const Key32& ikdh);

// Emits in turn with the work queued before it, so that events keep the order of their causes.
void emit_in_turn(Context& ctx, std::string name, json::Value payload);

// Waits, without blocking a thread, until a save holds every change marked so far, then runs
// `then` on the saver's thread (so that frames keep their order) and gives back its result.
using AfterSaveStep = std::function<SaveResult(const SaveResult&)>;
boost::asio::awaitable<SaveResult> after_save(StoreSaver& saver, AfterSaveStep then);

// The address of a contact's every device: "acct:" and the account id.
std::string to_account(std::string_view account_id);

// Sends `message` to the contact's account through the outbox. Fails with "身份未解锁",
// "会话不存在", the sealing's text, "节点未连接" or the save's or the send's text.
boost::asio::awaitable<SaveResult> seal_and_send(Context& ctx, const std::string& account_id,
                                                 const AppMessage& message);

}  // namespace qv
