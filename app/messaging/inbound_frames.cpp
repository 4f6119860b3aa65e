#include <limits>
#include <memory>
#include <set>

#include <boost/asio/steady_timer.hpp>
#include <mutex>
#include <vector>

#include "app/messaging/event_builders.hpp"
#include "app/messaging/in_turn.hpp"
#include "app/messaging/message_state.hpp"
#include "app/messaging/inbound.hpp"
#include "app/messaging/resends.hpp"
#include "app/store/rows.hpp"
#include "core/encoding.hpp"
#include "core/identity/keys.hpp"
#include "core/protocol/payloads.hpp"

namespace qv {

namespace {

// A state change of an own message frame, from the node's ack or err.
void own_message_state(Context& ctx, const std::string& mid, const char* state) {
  bool report = true;
  {
    auto change = ctx.change_store();
    if (change.open()) {
      auto own = db::find_own_message(change.db(), mid);
      if (own && *own)
        report = advance_state(change, (*own)->account_id, mid, state) != StateMove::held;
    }
  }
  if (report) emit_in_turn(ctx, events::kAck, events::ack(mid, state));
}

void on_ack(Context& ctx, const Frame& f) {
  if (!f.payload) return;
  auto ack = ack_payload_from_json(*f.payload);
  if (!ack) return;
  ctx.top_up().answered(ack->ref_mid);
  if (ack->status != AckStatus::Delivered) return;
  own_message_state(ctx, ack->ref_mid, "delivered");
}

// An "E_OFFLINE" for a text to a contact that this back end has heard come online (the notice
// overtook the text, or the contact left again unseen): its queued texts are resent after a
// back-off that grows with each try up to Presence::kLongestRetry, for as long as it counts as
// online.
void retry_when_online(Context& ctx, const std::string& mid) {
  std::string account;
  {
    std::lock_guard lock(ctx.app.db.mutex);
    if (!ctx.app.db.value) return;
    auto found = db::find_own_message(*ctx.app.db.value, mid);
    if (!found || !*found) return;
    account = (*found)->account_id;
  }
  auto delay = ctx.presence().next_retry(account);
  if (!delay) return;
  auto timer = std::make_shared<boost::asio::steady_timer>(ctx.io(), *delay);
  timer->async_wait([&ctx, timer, account](const boost::system::error_code& ec) {
    if (ec) return;
    ctx.presence().retry_ran(account);
    resend_queued_texts(ctx, account);
  });
}

void on_err(Context& ctx, const Frame& f) {
  if (!f.payload || !f.payload->is_object()) return;
  const json::Value* code_v = f.payload->find("code");
  if (!code_v) return;
  auto code = error_code_from_json(*code_v);
  if (!code) return;
  auto ref = f.payload->get_string("ref_mid");
  if (!ref) return;
  ctx.top_up().answered(*ref);
  if (*code == ErrorCode::E_OFFLINE) {
    own_message_state(ctx, *ref, "queued");
    retry_when_online(ctx, *ref);
  }
  if (*code == ErrorCode::E_STORED) own_message_state(ctx, *ref, "stored");
}

void on_presence(Context& ctx, const Frame& f) {
  if (!f.payload) return;
  const json::Value& p = *f.payload;
  if (p.is_object() && p.find("opk_low") && *p.find("opk_low") == json::Value(true))
    top_up_one_time_prekeys(ctx);

  std::map<std::string, std::string> devices;
  {
    std::lock_guard lock(ctx.app.unlocked_identity.mutex);
    if (ctx.app.unlocked_identity.value) devices = ctx.app.unlocked_identity.value->device_accounts;
  }
  // Accounts seen coming online get, once per such change, the texts the node dropped while
  // they were away.
  std::vector<std::string> came_online;
  auto note = [&](const std::string& account, bool online) {
    if (ctx.presence().note(account, online)) came_online.push_back(account);
  };
  const json::Value* snapshot = p.is_object() ? p.find("snapshot") : nullptr;
  if (snapshot && snapshot->as_array()) {
    std::vector<events::PresenceEntry> entries;
    // A device named twice in one frame counts once.
    std::set<std::string> seen;
    for (const json::Value& e : *snapshot->as_array()) {
      auto device = e.is_object() ? e.get_string("device_id") : std::nullopt;
      if (!device || !seen.insert(*device).second) continue;
      if (auto entry = snapshot_entry_to_presence(devices, e)) {
        events::PresenceEntry pe{*entry->get_string("account_id"), *entry->get_bool("online")};
        note(pe.account_id, pe.online);
        entries.push_back(std::move(pe));
      }
    }
    const json::Value* low = p.find("opk_low");
    emit_in_turn(ctx, events::kPresence,
                 events::presence_snapshot(entries, low ? *low : json::Value()));
  } else {
    std::optional<std::string> account;
    if (p.is_object()) {
      if (auto a = p.get_string("account_id")) {
        account = *a;
      } else if (auto d = p.get_string("device_id")) {
        if (auto it = devices.find(*d); it != devices.end()) account = it->second;
      }
    }
    const bool is_online = p.is_object() && p.get_bool("online").value_or(false);
    if (account) note(*account, is_online);
    emit_in_turn(ctx, events::kPresence, events::presence(account, is_online));
  }
  for (const auto& a : came_online) resend_queued_texts(ctx, a);
}

}  // namespace

std::optional<json::Value> snapshot_entry_to_presence(
    const std::map<std::string, std::string>& device_accounts, const json::Value& entry) {
  if (!entry.is_object()) return std::nullopt;
  auto device = entry.get_string("device_id");
  auto online = entry.get_bool("online");
  if (!device || !online) return std::nullopt;
  auto it = device_accounts.find(*device);
  if (it == device_accounts.end()) return std::nullopt;
  return json::Value::object({{"account_id", it->second}, {"online", *online}});
}

void handle_relay_frame(Context& ctx, Frame frame) {
  switch (frame.kind) {
    case FrameKind::Msg:
      handle_app_message(ctx, std::move(frame));
      return;
    case FrameKind::Ack:
      on_ack(ctx, frame);
      return;
    case FrameKind::Err:
      on_err(ctx, frame);
      return;
    case FrameKind::PresencePub:
      on_presence(ctx, frame);
      return;
    default:
      return;
  }
}

void top_up_one_time_prekeys(Context& ctx) {
  Frame put = new_frame(FrameKind::KeypkgPut);
  // One batch at a time: notices that come while the last batch waits for the node's answer
  // are about the stock that batch refills.
  if (!ctx.top_up().begin(put.mid)) return;
  {
    std::lock_guard lock(ctx.app.unlocked_identity.mutex);
    if (!ctx.app.unlocked_identity.value) {
      ctx.top_up().answered(put.mid);
      return;
    }
    UnlockedIdentity& u = *ctx.app.unlocked_identity.value;
    const std::uint32_t d = u.opk_next;
    if (d > std::numeric_limits<std::uint32_t>::max() - OPK_TOPUP_STRIDE) {
      ctx.top_up().answered(put.mid);
      return;
    }
    u.opk_next = d + OPK_TOPUP_STRIDE;
    std::vector<OpkEntry> batch;
    for (std::uint32_t i = 0; i < OPK_TOPUP_COUNT; ++i)
      batch.push_back({d + i, base64_encode(opk_public_for_index(u.identity.seed.span(), d + i))});
    {
      auto change = ctx.change_store();
      const std::uint32_t next = u.opk_next;
      const std::uint8_t le[4] = {
          static_cast<std::uint8_t>(next), static_cast<std::uint8_t>(next >> 8),
          static_cast<std::uint8_t>(next >> 16), static_cast<std::uint8_t>(next >> 24)};
      // An advance that is not in the store publishes nothing; the indexes skipped in memory
      // were never handed out.
      if (!change.open() || !change.keep(db::kv_put(change.db(), "opk_next", le))) {
        ctx.top_up().answered(put.mid);
        return;
      }
    }
    put.payload = keypkg_put_payload(batch);
  }
  // Published only once the advance is on disk: after a crash the same indexes, and so the
  // same one-time keys, would be handed out a second time.
  ctx.saver().after_save([&ctx, put = std::move(put)](const SaveResult& saved) {
    NodeLinkPtr link = saved ? ctx.link() : nullptr;
    if (!link || !link->send_frame(put)) ctx.top_up().answered(put.mid);
  });
}

}  // namespace qv
