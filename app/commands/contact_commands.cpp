/*
 * Answers the page's requests about conversations from the open store and the unlocked identity.
 * The reading commands lock the identity's mutex first and the store's second, the order
 * lock_identity also uses; the reverse order could deadlock. The writing commands hand the outcome
 * of each write to the store change's keep() and let the change go out of scope before wait_saved,
 * so that they answer only after the save.
 */
#include "app/commands/contact_commands.hpp"

#include <mutex>
#include <optional>

#include "app/messaging/key_pins.hpp"
#include "app/platform/account_id.hpp"
#include "app/platform/text.hpp"
#include "app/platform/utf8.hpp"
#include "app/store/rows.hpp"
#include "app/store/schema.hpp"
#include "core/identity/keys.hpp"

namespace qv {

namespace {


json::Value ok_true() { return json::Value::object({{"ok", true}}); }

// A failed prepare, bind or step gives nullopt just as a missing row does, so callers can fall
// back to a default but cannot tell the cases apart.
std::optional<std::string> first_text(db::Db& db, const char* sql, std::string_view account_id) {
  auto st = db.connection.prepare(sql);
  if (!st || !st->bind_text(1, account_id)) return std::nullopt;
  auto step = st->step();
  if (!step || *step != sqlite::Step::Row) return std::nullopt;
  return st->column_text(0);
}

struct Preview {
  std::string body;
  std::uint64_t ts = 0;
};

// Takes the row with the highest seq, which need not have the latest ts. When that row cannot be
// read the preview is empty with ts 0, without a try at an older message.
Preview last_message(db::Db& db, std::string_view account_id, db::KeyView key) {
  auto st = db.connection.prepare(
      "SELECT body_enc, ts FROM messages WHERE account_id=?1 ORDER BY seq DESC LIMIT 1");
  if (!st || !st->bind_text(1, account_id)) return {};
  auto step = st->step();
  if (!step || *step != sqlite::Step::Row) return {};
  auto sealed = st->column_blob(0);
  auto ts = st->column_int64(1);
  // A negative time would wrap in the cast to unsigned: -1 would become 18446744073709551615. Such
  // a row gives no preview.
  if (!sealed || !ts || *ts < 0) return {};
  auto body = db::open_sealed(key, *sealed);
  if (!body || !platform::is_valid_utf8(*body)) return {};
  return {std::string(body->begin(), body->end()), static_cast<std::uint64_t>(*ts)};
}

// Deletes the conversation's messages, and the records of handled frames that only those
// messages kept past the window of recent ones (they are never looked at again otherwise).
db::DbResult<void> delete_messages(StoreChange& change, std::string_view account_id) {
  auto st = change.db().connection.prepare("DELETE FROM messages WHERE account_id=?1");
  if (!st) return err(std::move(st).error());
  if (auto b = st->bind_text(1, account_id); !b) return err(std::move(b).error());
  // The clean-up of handled frames that follows counts on the messages being gone, so a failed
  // delete ends here with the error keep() was given.
  if (!change.keep(st->run())) return change.result();
  (void)change.keep(db::forget_unkept_handled_frames(change.db(), account_id));
  return change.result();
}

}  // namespace

// Works while the identity is locked: without its key the contacts are still listed, with empty
// previews. A store that is not open gives an empty list and no error.
Answer list_contacts(Context& ctx) {
  std::lock_guard id_lock(ctx.app.unlocked_identity.mutex);
  std::optional<SecretKey32> key;
  if (ctx.app.unlocked_identity.value) key = ctx.app.unlocked_identity.value->db_key.copy();
  std::lock_guard db_lock(ctx.app.db.mutex);
  json::Array out;
  if (!ctx.app.db.value) return json::Value(std::move(out));
  db::Db& db = *ctx.app.db.value;
  auto rows = db::list_contacts_rows(db.connection);
  if (!rows) return err(std::move(rows).error());
  for (const auto& c : *rows) {
    Preview p = key ? last_message(db, c.account_id, key->span()) : Preview{};
    out.push_back(json::Value::object({{"account_id", c.account_id},
                                       {"nickname", c.nickname},
                                       {"peer_nickname", c.peer_nickname},
                                       {"device_known", !c.device_id.empty()},
                                       {"last_body", p.body},
                                       {"last_ts", p.ts}}));
  }
  return json::Value(std::move(out));
}

// Needs both the identity, whose key opens the bodies and whose sessions give the safety code, and
// the store; each has its own error when absent.
Answer open_chat(Context& ctx, const std::string& account_id_arg) {
  const std::string account_id = normalize_account_id(account_id_arg);
  std::lock_guard id_lock(ctx.app.unlocked_identity.mutex);
  if (!ctx.app.unlocked_identity.value) return err(std::string(kIdentityLocked));
  UnlockedIdentity& u = *ctx.app.unlocked_identity.value;
  std::lock_guard db_lock(ctx.app.db.mutex);
  if (!ctx.app.db.value) return err(std::string(kStoreNotOpen));
  db::Db& db = *ctx.app.db.value;

  // The account needs no contact row: without one the answer shows the account id as nickname and
  // an empty peer nickname. A stored empty nickname stays empty, since value_or replaces only
  // nullopt.
  auto nickname = first_text(db, "SELECT nickname FROM contacts WHERE account_id=?1", account_id);
  auto peer = first_text(db, "SELECT peer_nickname FROM contacts WHERE account_id=?1", account_id);
  auto rows = db::load_messages(db, account_id, u.db_key.span());
  if (!rows) return err(std::move(rows).error());
  json::Array messages;
  for (auto& m : *rows)
    messages.push_back(json::Value::object({{"mid", m.mid},
                                            {"dir", m.dir},
                                            {"body", m.body},
                                            {"state", m.state},
                                            {"ts", m.ts}}));
  json::Value sas;
  if (auto s = u.sessions.find(account_id); s != u.sessions.end()) {
    json::Array symbols;
    for (auto sym : safety_code(s->second.sas_material)) symbols.emplace_back(sym);
    sas = json::Value(std::move(symbols));
  }
  return json::Value::object({{"nickname", nickname.value_or(account_id)},
                              {"peer_nickname", peer.value_or("")},
                              {"messages", std::move(messages)},
                              {"sas", std::move(sas)}});
}

Answer rename_contact(Context& ctx, const std::string& account_id_arg,
                      const std::string& nickname) {
  const std::string account_id = normalize_account_id(account_id_arg);
  const std::string name(trim_white_space(nickname));
  // A stranger who wrote first becomes a contact here: the device she wrote from goes into
  // her row, so that after a restart her presence and her envelopes are still recognised.
  std::string device;
  {
    // device_accounts runs from device to account, so the account is searched for by value and the
    // first match is taken. Copying the device lets the identity's mutex go before the store
    // change begins.
    std::lock_guard lock(ctx.app.unlocked_identity.mutex);
    if (ctx.app.unlocked_identity.value)
      for (const auto& [d, account] : ctx.app.unlocked_identity.value->device_accounts)
        if (account == account_id) {
          device = d;
          break;
        }
  }
  {
    auto change = ctx.change_store();
    if (!change.open()) return err(std::string(kStoreNotOpen));
    db::Db& db = change.db();
    if (change.keep(db::upsert_contact(db, account_id, name)) && !device.empty()) {
      // The device is filled in only where the row has none: a row holding "d1" keeps it even if
      // the search above found "d2". A failed read of the column skips this step and leaves the
      // rename standing.
      auto stored = db::contact_device_id(db, account_id);
      if (stored && (!*stored || (*stored)->empty()))
        change.keep(db::set_contact_device_id(db, account_id, device));
    }
    if (change.failed()) return err(change.result().error());
  }
  if (auto saved = ctx.saver().wait_saved(); !saved) return err(std::move(saved).error());
  return ok_true();
}

// What the page is told is done is on disk, or the answer is the save's failure.
Answer clear_messages(Context& ctx, const std::string& account_id_arg) {
  {
    // Only the conversation is emptied; the contact row, the pinned key and the session stay,
    // unlike in delete_contact.
    auto change = ctx.change_store();
    if (!change.open()) return err(std::string(kStoreNotOpen));
    if (auto r = delete_messages(change, normalize_account_id(account_id_arg)); !r)
      return err(std::move(r).error());
  }
  if (auto saved = ctx.saver().wait_saved(); !saved) return err(std::move(saved).error());
  return ok_true();
}

// Store first, memory last: a delete or save that fails returns before the session is erased. With
// no store open the deletes and the save are skipped and only the session goes.
Answer delete_contact(Context& ctx, const std::string& account_id_arg) {
  const std::string account_id = normalize_account_id(account_id_arg);
  bool changed = false;
  {
    auto change = ctx.change_store();
    if (change.open()) {
      auto& conn = change.db().connection;
      if (auto r = delete_messages(change, account_id); !r) return err(std::move(r).error());
      auto st = conn.prepare("DELETE FROM contacts WHERE account_id=?1");
      if (!st) return err(std::move(st).error());
      if (auto b = st->bind_text(1, account_id); !b) return err(std::move(b).error());
      if (!change.keep(st->run())) return err(change.result().error());
      // The pinned identity key goes with the contact: adding the account again takes the
      // key that add_contact is then given.
      auto unpin = conn.prepare("DELETE FROM kv WHERE k=?1");
      if (!unpin) return err(std::move(unpin).error());
      if (auto b = unpin->bind_text(1, ikdh_pin_key(account_id)); !b) return err(std::move(b).error());
      if (!change.keep(unpin->run())) return err(change.result().error());
      changed = true;
    }
  }
  if (changed)
    if (auto saved = ctx.saver().wait_saved(); !saved) return err(std::move(saved).error());
  // Taken after the change's scope has ended, so the identity's mutex is not requested while a
  // store change is under way.
  std::lock_guard lock(ctx.app.unlocked_identity.mutex);
  if (ctx.app.unlocked_identity.value) ctx.app.unlocked_identity.value->sessions.erase(account_id);
  return ok_true();
}

}  // namespace qv
