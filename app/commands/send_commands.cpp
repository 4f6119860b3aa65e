/*
 * Carries out the sending commands: each builds an application message, seals it over the
 * contact's session and waits for the save before the frame goes out. send_text also keeps a
 * message row and first renews a missing session. send_control changes the local row only after
 * its notice was sent, and mark_read does likewise with the rows it reports as read. The
 * identity's lock is held while sealing and released before any wait for a save or the network.
 */
#include "app/commands/send_commands.hpp"

#include <cstdio>
#include <mutex>
#include <unordered_set>

#include <boost/asio/use_awaitable.hpp>

#include "app/commands/renew_session.hpp"
#include "app/messaging/event_builders.hpp"
#include "app/messaging/message_state.hpp"
#include "app/messaging/message_text.hpp"
#include "app/messaging/outbox.hpp"
#include "app/platform/account_id.hpp"
#include "core/error.hpp"

namespace qv {

namespace asio = boost::asio;

namespace {


}  // namespace

// Answers with the message's row as JSON once the frame was sent. Without a link it fails before a
// message is made, so no row is left behind.
asio::awaitable<Answer> send_text(Context& ctx, std::string account_id_arg, std::string text) {
  const std::string account_id = normalize_account_id(account_id_arg);
  NodeLinkPtr link = ctx.link();
  if (!link) co_return err(std::string("还没连上节点，请先连接"));

  AppMessage message = new_app_message(AppMessageType::ChatText, json::Value::object({{"text", text}}));
  // The row is recorded as "sent" before the frame has left; the failure branch below moves it to
  // "queued". The row and the message share one id and one time, fixed before a session renewal
  // that may take a while.
  db::MessageRow record{message.id, "out", text, "sent", message.ts};
  bool has_session;
  {
    // A locked identity counts as having a session here, so no renewal is started for it and the
    // check under the second lock answers with kIdentityLocked.
    std::lock_guard id_lock(ctx.app.unlocked_identity.mutex);
    // A locked identity is answered below as before.
    has_session = !ctx.app.unlocked_identity.value ||
                  ctx.app.unlocked_identity.value->sessions.count(account_id);
  }
  if (!has_session) {
    auto renewed = co_await renew_session(ctx, link, account_id);
    if (!renewed) co_return err(std::move(renewed).error());
  }
  Frame frame;
  {
    // The lock was free during the renewal, so both the identity and the session are looked up
    // again before sealing.
    std::lock_guard id_lock(ctx.app.unlocked_identity.mutex);
    if (!ctx.app.unlocked_identity.value) co_return err(std::string(kIdentityLocked));
    UnlockedIdentity& u = *ctx.app.unlocked_identity.value;
    if (!u.sessions.count(account_id)) co_return err(std::string("会话不存在，请先添加对方"));
    // The limit counts characters, not bytes, and a text of exactly kTextMaxChars passes. The
    // check comes before sealing, so a text that is too long leaves no row and does not use the
    // session.
    if (count_chars(text) > kTextMaxChars)
      co_return err(fmt_core_error(
          CoreError::format("text exceeds " + std::to_string(kTextMaxChars) + " chars")));
    auto sealed = seal_and_keep(ctx, u, Outgoing{account_id, message, message.id, {}, record});
    if (!sealed) co_return err(std::move(sealed).error());
    frame = std::move(*sealed);
  }
  std::vector<Frame> frames;
  frames.push_back(std::move(frame));
  // Runs outside the identity's lock, which must not be held across a suspension.
  SaveResult sent = co_await send_after_save(ctx, std::move(link), std::move(frames));
  if (!sent) {
    // The text did not leave: it waits as "queued" for the contact's next coming online, and
    // no later save may show it as sent.
    {
      auto change = ctx.change_store();
      (void)advance_state(change, account_id, record.mid, "queued");
    }
    co_return err(std::move(sent).error());
  }
  co_return json::Value::object({{"mid", record.mid},
                                 {"dir", record.dir},
                                 {"body", record.body},
                                 {"state", record.state},
                                 {"ts", record.ts}});
}

// Sends one notice of the given kind and answers with the notice's own id, not the id of the
// message it refers to.
asio::awaitable<Answer> send_control(Context& ctx, std::string account_id_arg, std::string kind,
                                     std::optional<std::string> ref_id,
                                     std::optional<std::string> text) {
  const std::string account_id = normalize_account_id(account_id_arg);
  // A missing argument becomes an empty string in the message body. The optionals themselves are
  // kept for the local update and the event, which tell missing from empty.
  const std::string ref = ref_id.value_or(""), body_text = text.value_or("");
  AppMessageType type;
  json::Value body;
  if (kind == "edit") {
    type = AppMessageType::ChatEdit;
    body = json::Value::object({{"ref_id", ref}, {"text", body_text}});
  } else if (kind == "retract") {
    type = AppMessageType::ChatRetract;
    body = json::Value::object({{"ref_id", ref}});
  } else if (kind == "typing") {
    type = AppMessageType::ChatTyping;
    body = json::Value::object();
  } else if (kind == "profile") {
    type = AppMessageType::SysProfile;
    body = json::Value::object({{"nickname", body_text}});
  } else {
    // An unknown kind ends here, before anything is sealed.
    co_return err("未知控制消息类型：" + kind);
  }
  AppMessage message = new_app_message(type, std::move(body));
  SaveResult sent = co_await seal_and_send(ctx, account_id, message);
  if (!sent) co_return err(std::move(sent).error());

  // Reached only when the notice was sent, so a failed edit or retraction leaves the local row as
  // it was. Typing and profile notices have no row to change.
  if (type == AppMessageType::ChatEdit || type == AppMessageType::ChatRetract) {
    const bool retract = type == AppMessageType::ChatRetract;
    if (ref_id) {
      std::lock_guard id_lock(ctx.app.unlocked_identity.mutex);
      auto change = ctx.change_store();
      if (ctx.app.unlocked_identity.value && change.open()) {
        db::Db& db = change.db();
        // Only the user's own messages to this contact are changed here.
        auto found = db::find_message_of(db, account_id, *ref_id);
        // A retracted row is final: a later edit does not bring a text back into it.
        if (found && *found && (*found)->dir == "out" &&
            (*found)->state != "retracted") {
          change.keep(db::update_message_body(db, account_id, *ref_id,
                                              retract ? events::kRetractedBody : body_text,
                                              ctx.app.unlocked_identity.value->db_key.span()));
          if (retract) (void)advance_state(change, account_id, *ref_id, "retracted");
        }
      }
    }
    // Emitted after the locks above are released, and also when no row was changed; without a
    // ref_id the event's "mid" is null.
    ctx.events.emit(events::kEdit, retract ? events::retract_sent(account_id, ref_id)
                                           : events::edit_sent(account_id, ref_id, text));
  }
  co_return json::Value::object({{"mid", message.id}});
}

// Answers ok=false when there is no session with the contact, and ok=true when there is nothing
// new to report. It blocks the calling thread until the receipt is sent or has failed.
Answer mark_read(Context& ctx, const std::string& account_id_arg, const std::string& mid,
                 const std::vector<std::string>& more_mids) {
  const std::string account_id = normalize_account_id(account_id_arg);
  std::vector<std::string> ids;
  Frame frame;
  {
    std::lock_guard id_lock(ctx.app.unlocked_identity.mutex);
    if (!ctx.app.unlocked_identity.value) return err(std::string(kIdentityLocked));
    UnlockedIdentity& u = *ctx.app.unlocked_identity.value;
    if (!u.sessions.count(account_id)) return json::Value::object({{"ok", false}});
    {
      // A receipt once sent is not sent again: opening a conversation marks only what is new.
      std::lock_guard db_lock(ctx.app.db.mutex);
      std::unordered_set<std::string> seen;
      // Lets each id through once and drops those already "read"; an id without a row still
      // passes. With mid "a", more_mids {"a", "b"} and "b" already read, ids becomes {"a"}.
      auto wanted = [&](const std::string& id) {
        if (!seen.insert(id).second) return false;
        if (!ctx.app.db.value) return true;
        auto found = db::find_message_of(*ctx.app.db.value, account_id, id);
        return !(found && *found && (*found)->state == "read");
      };
      if (wanted(mid)) ids.push_back(mid);
      for (const auto& id : more_mids)
        if (wanted(id)) ids.push_back(id);
    }
    // Everything was read before: no receipt is sealed and the session does not advance.
    if (ids.empty()) return json::Value::object({{"ok", true}});
    // Texts read together go back in one receipt: one frame and one save for all of them.
    json::Array read_ids;
    for (const auto& id : ids) read_ids.emplace_back(id);
    AppMessage receipt = new_app_message(
        AppMessageType::ChatReceipt,
        json::Value::object({{"read_ids", json::Value(std::move(read_ids))}}));
    auto sealed = seal_and_keep(ctx, u, Outgoing{account_id, receipt, {}, {}, std::nullopt});
    if (!sealed) return err(std::move(sealed).error());
    frame = std::move(*sealed);
  }
  NodeLinkPtr link = ctx.link();
  // Without a link the rows keep their state, so a later call takes these ids up again.
  if (!link) return json::Value::object({{"ok", true}});
  std::vector<Frame> frames;
  frames.push_back(std::move(frame));
  SaveResult sent = send_after_save_blocking(ctx, std::move(link), std::move(frames));
  if (!sent) return err(std::move(sent).error());
  {
    // The rows turn "read" only after the receipt was sent; earlier, a failed send would make the
    // next call skip them. Ids of outgoing or unknown messages are passed over.
    auto change = ctx.change_store();
    if (change.open()) {
      for (const auto& id : ids) {
        auto found = db::find_message_of(change.db(), account_id, id);
        if (found && *found && (*found)->dir == "in")
          (void)advance_state(change, account_id, id, "read");
      }
    }
  }
  return json::Value::object({{"ok", true}});
}

}  // namespace qv
