#include "app/commands/add_contact.hpp"

#include <mutex>
#include <vector>

#include <boost/asio/use_awaitable.hpp>

#include "app/commands/connect_node.hpp"
#include "app/commands/errors.hpp"
#include "app/messaging/event_builders.hpp"
#include "app/messaging/in_turn.hpp"
#include "app/messaging/key_pins.hpp"
#include "app/node/bundle.hpp"
#include "app/platform/account_id.hpp"
#include "app/platform/text.hpp"
#include "app/store/rows.hpp"
#include "core/identity/keys.hpp"
#include "core/protocol/payloads.hpp"
#include "core/session/x3dh.hpp"

namespace qv {

namespace asio = boost::asio;

namespace {

std::string bad_account(const std::string& message) {
  return "账号格式无效：" + fmt_core_error(CoreError::format(message));
}

std::vector<std::string> device_ids_of(const json::Value& payload) {
  std::vector<std::string> out;
  if (const json::Value* d = payload.find("devices"); d && d->as_array())
    for (const json::Value& e : *d->as_array())
      if (const std::string* s = e.as_string()) out.push_back(*s);
  return out;
}

std::string online_device_of(const json::Value& payload) {
  const json::Value* list = payload.find("snapshot");
  if (!list || !list->as_array()) return {};
  for (const json::Value& e : *list->as_array()) {
    if (!e.is_object() || e.get_bool("online") != std::optional<bool>(true)) continue;
    auto id = e.get_string("device_id");
    return id ? *id : std::string();
  }
  return {};
}

// The identity unlocked now is still `owner`'s; with `unlocked_identity` held.
bool still_unlocked(const Slot<UnlockedIdentity>& slot, const std::string& owner) {
  return slot.value && own_account_id(*slot.value) == owner;
}

asio::awaitable<void> report_presence(Context& ctx, NodeLinkPtr link, std::string owner,
                                      std::string account_id) {
  Frame sub = new_frame(FrameKind::PresenceSub);
  sub.payload = presence_sub_payload({account_id});
  std::vector<FrameKind> kinds{FrameKind::PresencePub, FrameKind::Err};
  auto reply = co_await link->request(std::move(sub), std::move(kinds));
  if (!reply || !reply->payload) co_return;
  const std::string device = online_device_of(*reply->payload);
  {
    // Another account unlocked meanwhile has its own contacts and store.
    std::lock_guard identity_lock(ctx.app.unlocked_identity.mutex);
    if (!still_unlocked(ctx.app.unlocked_identity, owner)) co_return;
    if (!device.empty()) ctx.app.unlocked_identity.value->device_accounts[device] = account_id;
    auto change = ctx.change_store();
    // An offline peer leaves the known device id as it is: clearing it would make the
    // contact's regular envelopes unreadable after a restart.
    if (change.open() && !device.empty() &&
        !change.keep(db::set_contact_device_id(change.db(), account_id, device)))
      co_return;
  }
  // The resends after an "E_OFFLINE" go to a contact that counts as online, from the first
  // answer on, not only from the next notice.
  (void)ctx.presence().note(account_id, !device.empty());
  ctx.events.emit(events::kPresence, events::presence(account_id, !device.empty()));
}

}  // namespace

Result<std::string, std::string> checked_account_id(const std::string& account_id_arg) {
  std::string id = normalize_account_id(account_id_arg);
  auto dash = id.find('-');
  if (dash != 4 || id.size() != 9 || id.find('-', dash + 1) != std::string::npos)
    return err(bad_account("bad account_id: " + id));
  for (char c : id)
    if (!((c >= 'A' && c <= 'Z') || (c >= '2' && c <= '7') || c == '-'))
      return err(bad_account("bad account_id charset: " + id));
  return id;
}

asio::awaitable<Answer> add_contact(Context& ctx, std::string account_id_arg,
                                    std::string nickname_arg) {
  auto checked = checked_account_id(account_id_arg);
  if (!checked) co_return err(std::move(checked).error());
  const std::string account_id = std::move(*checked);
  std::string nickname(trim_white_space(nickname_arg));
  if (nickname.empty()) nickname = account_id;

  const std::optional<std::string> owner = unlocked_account_id(ctx.app);
  if (!owner) co_return err(std::string(kIdentityLocked));
  NodeLinkPtr link = ctx.link();
  if (!link) co_return err(std::string("请先连接节点"));

  auto fetched = co_await fetch_bundle(link, account_id);
  if (!fetched) co_return err(std::move(fetched).error());
  const json::Value& payload = fetched->payload;
  const PrekeyBundle* bundle = &fetched->bundle;
  const std::vector<std::string> devices = device_ids_of(payload);

  Session session;
  {
    std::lock_guard lock(ctx.app.unlocked_identity.mutex);
    if (!still_unlocked(ctx.app.unlocked_identity, *owner))
      co_return err(std::string(kIdentityLocked));
    UnlockedIdentity& u = *ctx.app.unlocked_identity.value;
    auto started = session_setup_error_text(initiate_session(u.identity, *bundle));
    if (!started) co_return err(std::move(started).error());
    session = std::move(*started);
    // While the account was a stranger it was checked against a key the node gave: a session
    // started under another key than the one pinned now was someone else's, and so were the
    // messages that came under it.
    const std::optional<Key32> seen = ctx.strangers().ikdh(account_id);
    ctx.strangers().forget(account_id);
    if (seen && *seen != bundle->ikdh) {
      u.sessions.erase(account_id);
      std::erase_if(u.device_accounts, [&](const auto& d) { return d.second == account_id; });
    }
    for (const auto& d : devices) u.device_accounts[d] = account_id;

    auto change = ctx.change_store();
    if (change.open()) {
      db::Db& db = change.db();
      if (change.keep(db::upsert_contact(db, account_id, nickname)) &&
          change.keep(db::save_session(db, account_id, u.db_key.span(), session)) &&
          (devices.empty() ||
           change.keep(db::set_contact_device_id(db, account_id, devices.front()))) &&
          // The user's explicit act pins the identity key it was given, replacing an earlier
          // pin (one taken from a hostile node is mended by adding the contact again elsewhere).
          pin_ikdh(change, account_id, bundle->ikdh))
        change.keep(db::keep_messages_under(db, account_id, bundle->ikdh));
      if (change.failed()) co_return err(change.result().error());
    }
  }
  // The session is used only once the store holds it.
  AfterSaveStep then = [](const SaveResult& s) { return s; };
  SaveResult saved = co_await after_save(ctx.saver(), std::move(then));
  if (!saved) co_return err(std::move(saved).error());
  {
    std::lock_guard lock(ctx.app.unlocked_identity.mutex);
    if (!still_unlocked(ctx.app.unlocked_identity, *owner))
      co_return err(std::string(kIdentityLocked));
    ctx.app.unlocked_identity.value->sessions.insert_or_assign(account_id, std::move(session));
  }

  if (NodeLinkPtr now = ctx.link())
    co_await report_presence(ctx, now, *owner, account_id);
  co_return json::Value::object({{"ok", true}});
}

}  // namespace qv
