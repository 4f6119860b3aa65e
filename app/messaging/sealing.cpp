/*
 * Turns an application message into a routed frame by way of the contact's session, and writes a
 * session to the store. seal_to_frame changes the session in memory only, so its caller has to
 * store it before the frame may leave.
 */
#include "app/messaging/sealing.hpp"

#include "app/store/rows.hpp"
#include "core/identity/keys.hpp"
#include "core/session/ratchet.hpp"

namespace qv {

bool stored_by_node(AppMessageType type) {
  switch (type) {
    case AppMessageType::ChatText:
    case AppMessageType::ChatImage:
    case AppMessageType::ChatVoice:
    case AppMessageType::ChatFile:
    case AppMessageType::ChatReceipt:
    case AppMessageType::ChatEdit:
    case AppMessageType::ChatRetract:
    case AppMessageType::SysProfile:
      return true;
    case AppMessageType::ChatTyping:
    case AppMessageType::RtcSignal:
      return false;
  }
  return false;
}

std::string to_account(std::string_view account_id) { return "acct:" + std::string(account_id); }

Result<Frame, std::string> seal_to_frame(UnlockedIdentity& u, Session& session,
                                         const AppMessage& message, std::string frame_mid,
                                         std::string_view to) {
  // Serialized before the session is used, so a message that cannot be serialized fails without
  // advancing it.
  auto text = serialize_app_message(message);
  if (!text) return err(fmt_core_error(text.error()));
  auto envelope = ratchet_encrypt(
      session, crypto::ByteView(reinterpret_cast<const std::uint8_t*>(text->data()), text->size()));
  // The plaintext is wiped before the result is checked, so that a failed encryption clears it
  // too.
  wipe(*text);
  if (!envelope) return err("加密失败：" + fmt_core_error(envelope.error()));
  Frame f = frame_with_route(new_frame(FrameKind::Msg), own_device_id(u), to);
  f.mid = std::move(frame_mid);
  f.payload = envelope_to_msg_payload(*envelope);
  f.store = stored_by_node(message.type);
  return f;
}

db::DbResult<void> keep_session(Context& ctx, const UnlockedIdentity& u,
                                std::string_view account_id, const Session& session) {
  auto change = ctx.change_store();
  if (change.open())
    change.keep(db::save_session(change.db(), account_id, u.db_key.span(), session));
  // The change carries the outcome of both cases: a store that is not open and a row that could
  // not be written.
  return change.result();
}

}  // namespace qv
