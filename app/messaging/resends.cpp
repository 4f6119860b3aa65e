/*
 * Brings texts back onto the wire in two stages: requeue_unanswered_texts moves rows to queued and
 * reports each one, and resend_queued_texts seals one contact's queued rows and posts their frames
 * together after a save.
 */
#include "app/messaging/resends.hpp"

#include <cstdio>
#include <mutex>
#include <utility>
#include <vector>

#include "app/messaging/event_builders.hpp"
#include "app/messaging/in_turn.hpp"
#include "app/messaging/outbox.hpp"
#include "app/store/rows.hpp"

namespace qv {

void resend_queued_texts(Context& ctx, const std::string& account_id) {
  NodeLinkPtr link = ctx.link();
  if (!link) return;
  std::vector<Frame> frames;
  {
    std::lock_guard id_lock(ctx.app.unlocked_identity.mutex);
    if (!ctx.app.unlocked_identity.value) return;
    UnlockedIdentity& u = *ctx.app.unlocked_identity.value;
    if (!u.sessions.count(account_id)) return;
    std::vector<db::MessageRow> queued;
    {
      // The rows are moved out and this lock released before the loop, because each seal_and_keep
      // opens a store change, which takes the `db` lock itself.
      std::lock_guard db_lock(ctx.app.db.mutex);
      if (!ctx.app.db.value) return;
      auto rows = db::queued_out_messages(*ctx.app.db.value, account_id, u.db_key.span());
      if (!rows) return;
      queued = std::move(*rows);
    }
    for (const auto& m : queued) {
      AppMessage message{1, AppMessageType::ChatText, m.mid, m.ts, std::nullopt,
                         json::Value::object({{"text", m.body}})};
      auto sealed = seal_and_keep(ctx, u, Outgoing{account_id, message, m.mid, {}, std::nullopt});
      if (!sealed) {
        std::fprintf(stderr, "[outbox] 重发未封装：%s\n", sealed.error().c_str());
        // Frames sealed before the failure still go out: if the second of three texts fails, the
        // first is sent and the other two are not sealed.
        break;
      }
      frames.push_back(std::move(*sealed));
    }
  }
  if (frames.empty()) return;
  post_after_save(ctx, std::move(link), std::move(frames), "重发的消息");
}

void requeue_unanswered_texts(Context& ctx) {
  std::vector<std::pair<std::string, std::string>> moved;
  {
    auto change = ctx.change_store();
    if (!change.open()) return;
    auto rows = db::requeue_sent_messages(change.db());
    if (!change.keep(rows)) {
      std::fprintf(stderr, "[outbox] 未确认的消息未能改回排队：%s\n", rows.error().c_str());
      return;
    }
    moved = std::move(*rows);
  }
  // Emitted after the block above has closed the store change.
  for (const auto& [account, mid] : moved) emit_in_turn(ctx, events::kAck, events::ack(mid, "queued"));
}

}  // namespace qv
