/*
 * Gives a contact whose stored session is empty a fresh one, in three steps. The contact row is
 * checked under the store's lock, the prekey bundle is fetched with no lock held, and the new
 * session is then made and saved under the identity's lock. Since other work may run during the
 * fetch, the state is looked at again afterwards. The session enters memory only after the save
 * has succeeded.
 */
#include "app/commands/renew_session.hpp"

#include <mutex>

#include "app/commands/add_contact.hpp"
#include "app/commands/errors.hpp"
#include "app/messaging/in_turn.hpp"
#include "app/messaging/key_pins.hpp"
#include "app/store/rows.hpp"
#include "core/session/x3dh.hpp"

namespace qv {

namespace {

constexpr const char* kNoSession = "会话不存在，请先添加对方";

// A contact row whose session column is empty.
bool session_dropped(db::Db& db, const std::string& account_id) {
  // A failed prepare, bind or step reads as "not dropped", so a database error ends in kNoSession
  // before anything is fetched.
  auto st = db.connection.prepare(
      "SELECT 1 FROM contacts WHERE account_id=?1 AND session_enc IS NULL");
  if (!st || !st->bind_text(1, account_id)) return false;
  auto step = st->step();
  return step && *step == sqlite::Step::Row;
}

}  // namespace

boost::asio::awaitable<Result<void, std::string>> renew_session(Context& ctx, NodeLinkPtr link,
                                                                std::string account_id) {
  {
    // The lock's scope ends before the co_await: a coroutine may resume on another thread, and a
    // std::mutex must be unlocked by the thread that locked it.
    std::lock_guard lock(ctx.app.db.mutex);
    if (!ctx.app.db.value || !session_dropped(*ctx.app.db.value, account_id))
      co_return err(std::string(kNoSession));
  }
  auto fetched = co_await fetch_bundle(link, account_id);
  if (!fetched) co_return err(std::move(fetched).error());
  Session session;
  {
    std::lock_guard lock(ctx.app.unlocked_identity.mutex);
    if (!ctx.app.unlocked_identity.value) co_return err(std::string(kIdentityLocked));
    UnlockedIdentity& u = *ctx.app.unlocked_identity.value;
    // Made meanwhile by another send or by the contact's own first message.
    if (u.sessions.count(account_id)) co_return Result<void, std::string>{};
    auto change = ctx.change_store();
    if (!change.open()) co_return err(std::string(kStoreNotOpen));
    db::Db& db = change.db();
    // Only the identity the user added: a node cannot slip in keys of its own here.
    const auto pinned = pinned_ikdh(db, account_id);
    if (pinned && *pinned != fetched->bundle.ikdh)
      co_return err(std::string("密钥包格式无效：身份密钥与添加时不同"));
    auto started = session_setup_error_text(initiate_session(u.identity, fetched->bundle));
    if (!started) co_return err(std::move(started).error());
    session = std::move(*started);
    if (!change.keep(db::save_session(db, account_id, u.db_key.span(), session)))
      co_return err(change.result().error());
  }
  // The session seals only once the store holds it.
  AfterSaveStep then = [](const SaveResult& s) { return s; };
  SaveResult saved = co_await after_save(ctx.saver(), std::move(then));
  if (!saved) co_return err(std::move(saved).error());
  std::lock_guard lock(ctx.app.unlocked_identity.mutex);
  // The identity may have been locked while the save ran, so it is tested again before its session
  // map is touched.
  if (!ctx.app.unlocked_identity.value) co_return err(std::string(kIdentityLocked));
  // try_emplace leaves a session that is already in the map as it is.
  ctx.app.unlocked_identity.value->sessions.try_emplace(account_id, std::move(session));
  co_return Result<void, std::string>{};
}

}  // namespace qv
