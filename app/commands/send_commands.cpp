#include "app/commands/send_commands.hpp"

#include <future>
#include <mutex>

#include <boost/asio/use_awaitable.hpp>

#include "app/commands/account_id.hpp"
#include "app/commands/event_builders.hpp"
#include "app/commands/flow_support.hpp"
#include "core/error.hpp"

namespace qv {

namespace asio = boost::asio;

namespace {

constexpr const char* kIdentityLocked = "身份未解锁";

// Queues the frame once its session is on disk.
SaveResult send_when_saved(const SaveResult& saved, const NodeLinkPtr& link, const Frame& frame) {
  if (!saved) return saved;
  if (!link) return {};
  return link->send_frame(frame);
}

}  // namespace

asio::awaitable<Answer> send_text(Context& ctx, std::string account_id_arg, std::string text) {
  const std::string account_id = normalize_account_id(account_id_arg);
  NodeLinkPtr link = ctx.flow().link();
  if (!link) co_return err(std::string("还没连上节点，请先连接"));

  AppMessage message = new_app_message(AppMessageType::ChatText, json::Value::object({{"text", text}}));
  db::MessageRow record{message.id, "out", text, "sent", message.ts};
  Frame frame;
  {
    std::lock_guard id_lock(ctx.app.unlocked_identity.mutex);
    if (!ctx.app.unlocked_identity.value) co_return err(std::string(kIdentityLocked));
    UnlockedIdentity& u = *ctx.app.unlocked_identity.value;
    auto s = u.sessions.find(account_id);
    if (s == u.sessions.end()) co_return err(std::string("会话不存在，请先添加对方"));
    if (count_chars(text) > kTextMaxChars)
      co_return err(fmt_core_error(
          CoreError::format("text exceeds " + std::to_string(kTextMaxChars) + " chars")));
    auto sealed = seal_to_frame(u, s->second, message, message.id, to_account(account_id));
    if (!sealed) co_return err(std::move(sealed).error());
    frame = std::move(*sealed);
    std::lock_guard db_lock(ctx.app.db.mutex);
    if (ctx.app.db.value) {
      db::Db& db = *ctx.app.db.value;
      auto kept = db::save_session(db, account_id, u.db_key.span(), s->second, db::Save::later);
      auto stored = db::insert_message(db, record, account_id, u.db_key.span(), db::Save::later);
      ctx.flow().saver().changed();
      if (!kept) co_return err(std::move(kept).error());
      if (!stored) co_return err(std::move(stored).error());
    }
  }
  AfterSaveStep then = [link, frame = std::move(frame)](const SaveResult& saved) {
    return send_when_saved(saved, link, frame);
  };
  SaveResult sent = co_await after_save(ctx.flow().saver(), std::move(then));
  if (!sent) co_return err(std::move(sent).error());
  co_return json::Value::object({{"mid", record.mid},
                                 {"dir", record.dir},
                                 {"body", record.body},
                                 {"state", record.state},
                                 {"ts", record.ts}});
}

asio::awaitable<Answer> send_control(Context& ctx, std::string account_id_arg, std::string kind,
                                     std::optional<std::string> ref_id,
                                     std::optional<std::string> text) {
  const std::string account_id = normalize_account_id(account_id_arg);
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
    co_return err("未知控制消息类型：" + kind);
  }
  AppMessage message = new_app_message(type, std::move(body));
  SaveResult sent = co_await seal_and_send(ctx, account_id, message);
  if (!sent) co_return err(std::move(sent).error());

  if (type == AppMessageType::ChatEdit || type == AppMessageType::ChatRetract) {
    const bool retract = type == AppMessageType::ChatRetract;
    if (ref_id) {
      std::lock_guard id_lock(ctx.app.unlocked_identity.mutex);
      std::lock_guard db_lock(ctx.app.db.mutex);
      if (ctx.app.unlocked_identity.value && ctx.app.db.value) {
        db::Db& db = *ctx.app.db.value;
        // Only the user's own messages to this contact are changed here.
        auto found = db::find_message(db, *ref_id);
        if (found && *found && (*found)->account_id == account_id && (*found)->dir == "out" &&
            (*found)->state != "retracted") {
          (void)db::update_message_body(db, *ref_id, retract ? events::kRetractedBody : body_text,
                                        ctx.app.unlocked_identity.value->db_key.span(),
                                        db::Save::later);
          if (retract) (void)advance_state(ctx, db, *ref_id, "retracted");
          ctx.flow().saver().changed();
        }
      }
    }
    ctx.events.emit(events::kEdit, retract ? events::retract_sent(account_id, ref_id)
                                           : events::edit_sent(account_id, ref_id, text));
  }
  co_return json::Value::object({{"mid", message.id}});
}

Answer mark_read(Context& ctx, const std::string& account_id_arg, const std::string& mid) {
  const std::string account_id = normalize_account_id(account_id_arg);
  Frame frame;
  {
    std::lock_guard id_lock(ctx.app.unlocked_identity.mutex);
    if (!ctx.app.unlocked_identity.value) return err(std::string(kIdentityLocked));
    UnlockedIdentity& u = *ctx.app.unlocked_identity.value;
    auto s = u.sessions.find(account_id);
    if (s == u.sessions.end()) return json::Value::object({{"ok", false}});
    {
      // A receipt once sent is not sent again: opening a conversation marks only what is new.
      std::lock_guard db_lock(ctx.app.db.mutex);
      if (ctx.app.db.value) {
        auto found = db::find_message(*ctx.app.db.value, mid);
        if (found && *found && (*found)->state == "read")
          return json::Value::object({{"ok", true}});
      }
    }
    AppMessage receipt = new_app_message(
        AppMessageType::ChatReceipt, json::Value::object({{"read_ids", json::Value::array({mid})}}));
    auto sealed = seal_to_frame(u, s->second, receipt, new_mid(), to_account(account_id));
    if (!sealed) return err(std::move(sealed).error());
    frame = std::move(*sealed);
    (void)keep_session(ctx, u, account_id, s->second);
  }
  NodeLinkPtr link = ctx.flow().link();
  struct Outcome {
    SaveResult saved;
    bool queued = false;
  };
  auto done = std::make_shared<std::promise<Outcome>>();
  auto result = done->get_future();
  ctx.flow().saver().after_save([link, frame = std::move(frame), done](const SaveResult& saved) {
    Outcome o{saved};
    if (saved && link) o.queued = link->send_frame(frame).ok();
    done->set_value(std::move(o));
  });
  Outcome outcome = result.get();
  if (!outcome.saved) return err(std::move(outcome.saved).error());
  const bool queued = outcome.queued;
  if (queued) {
    std::lock_guard db_lock(ctx.app.db.mutex);
    if (ctx.app.db.value) {
      auto found = db::find_message(*ctx.app.db.value, mid);
      if (found && *found && (*found)->account_id == account_id && (*found)->dir == "in")
        (void)advance_state(ctx, *ctx.app.db.value, mid, "read");
    }
  }
  return json::Value::object({{"ok", true}});
}

void resend_queued_texts(Context& ctx, const std::string& account_id) {
  NodeLinkPtr link = ctx.flow().link();
  if (!link) return;
  std::vector<Frame> frames;
  {
    std::lock_guard id_lock(ctx.app.unlocked_identity.mutex);
    if (!ctx.app.unlocked_identity.value) return;
    UnlockedIdentity& u = *ctx.app.unlocked_identity.value;
    auto s = u.sessions.find(account_id);
    if (s == u.sessions.end()) return;
    std::vector<db::MessageRow> queued;
    {
      std::lock_guard db_lock(ctx.app.db.mutex);
      if (!ctx.app.db.value) return;
      auto rows = db::load_messages(*ctx.app.db.value, account_id, u.db_key.span());
      if (!rows) return;
      for (auto& m : *rows)
        if (m.dir == "out" && m.state == "queued") queued.push_back(std::move(m));
    }
    if (queued.empty()) return;
    for (const auto& m : queued) {
      AppMessage message{1, AppMessageType::ChatText, m.mid, m.ts, std::nullopt,
                         json::Value::object({{"text", m.body}})};
      auto sealed = seal_to_frame(u, s->second, message, m.mid, to_account(account_id));
      if (sealed) frames.push_back(std::move(*sealed));
    }
    (void)keep_session(ctx, u, account_id, s->second);
  }
  ctx.flow().saver().after_save([link, frames = std::move(frames)](const SaveResult& saved) {
    if (!saved) return;
    for (const Frame& f : frames) (void)link->send_frame(f);
  });
}

}  // namespace qv
