/*
 * Counts and cuts UTF-8 text, seals application messages into frames, and records message states,
 * sessions and pinned identity keys in the store. advance_state and pin_ikdh write into a
 * StoreChange that the caller opened, so their writes belong to the caller's change, while
 * keep_session opens one of its own. seal_to_frame works on the session in memory and doesn't
 * store it. emit_in_turn and after_save queue their work on the StoreSaver, which decides when it
 * runs.
 */
#include "app/messaging/flow_support.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "app/messaging/outbox.hpp"
#include "app/store/schema.hpp"
#include "core/identity/keys.hpp"
#include "core/session/ratchet.hpp"

namespace qv {

// Counts lead bytes only: "é" is C3 A9, and A9 & C0 is 80, so the pair counts once.
std::size_t count_chars(std::string_view text) {
  std::size_t n = 0;
  for (unsigned char c : text)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

std::string first_chars(std::string_view text, std::size_t n) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      // The cut waits for the lead byte after the nth character, so that character keeps its
      // continuation bytes: with "aéb" and n = 2 it falls at byte 3, before "b". Text of n
      // characters or fewer comes back whole.
      if (seen == n) return std::string(text.substr(0, i));
      ++seen;
    }
  }
  return std::string(text);
}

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
  // A value that matches no case counts as not stored.
  return false;
}

Result<Frame, std::string> seal_to_frame(UnlockedIdentity& u, Session& session,
                                         const AppMessage& message, std::string frame_mid,
                                         std::string_view to) {
  auto text = serialize_app_message(message);
  if (!text) return err(fmt_core_error(text.error()));
  auto envelope = ratchet_encrypt(
      session, crypto::ByteView(reinterpret_cast<const std::uint8_t*>(text->data()), text->size()));
  // Wiped before the envelope is checked, so the plaintext doesn't linger when encryption fails
  // either.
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
  // When the change doesn't open, nothing is written and result() carries the reason.
  if (change.open())
    change.keep(db::save_session(change.db(), account_id, u.db_key.span(), session));
  return change.result();
}

namespace {

// Equal ranks may replace each other, so "queued" and "stored" can alternate. An unknown state
// ranks -1: it can't replace a known one, but a known one can replace it.
int state_rank(std::string_view s) {
  if (s == "sent") return 0;
  if (s == "queued" || s == "stored") return 1;
  if (s == "delivered") return 2;
  if (s == "read") return 3;
  if (s == "retracted") return 4;
  return -1;
}

}  // namespace

bool state_may_move(std::string_view from, std::string_view to) {
  if (from == "retracted") return false;
  // For example, "read" (3) to "delivered" (2) is refused, while "sent" (0) to "read" (3) may skip
  // the steps between.
  return state_rank(to) >= state_rank(from);
}

StateMove advance_state(StoreChange& change, std::string_view account_id, std::string_view mid,
                        std::string_view state) {
  if (!change.open()) return StateMove::absent;
  auto found = db::find_message_of(change.db(), account_id, mid);
  // A failed lookup and a missing message both give absent.
  if (!found || !*found) return StateMove::absent;
  if (!state_may_move((*found)->state, state)) return StateMove::held;
  // A repeated state counts as moved, without a write.
  if ((*found)->state == state) return StateMove::moved;
  // A state that could not be written has not moved: nothing reports it.
  if (!change.keep(db::update_message_state(change.db(), account_id, mid, state)))
    return StateMove::held;
  return StateMove::moved;
}

std::string ikdh_pin_key(std::string_view account_id) {
  return "peer_ikdh:" + std::string(account_id);
}

std::optional<Key32> pinned_ikdh(db::Db& db, std::string_view account_id) {
  auto v = db::kv_get(db.connection, ikdh_pin_key(account_id));
  // None also stands for a failed read; the length is checked before the copy into the fixed-size
  // key.
  if (!v || v->size() != 32) return std::nullopt;
  Key32 k;
  std::copy(v->begin(), v->end(), k.begin());
  return k;
}

bool pin_ikdh(StoreChange& change, std::string_view account_id, const Key32& ikdh) {
  // The && keeps change.db() from being used when the change isn't open.
  return change.open() && change.keep(db::kv_put(change.db(), ikdh_pin_key(account_id), ikdh));
}

boost::asio::awaitable<SaveResult> after_save(StoreSaver& saver, AfterSaveStep then) {
  namespace asio = boost::asio;
  using Channel =
      asio::experimental::concurrent_channel<void(boost::system::error_code, SaveResult)>;
  // Shared by this coroutine and the queued step, so it lives until both are done. Its one slot
  // holds the result if the step finishes before the receive below begins.
  auto channel = std::make_shared<Channel>(co_await asio::this_coro::executor, 1);
  saver.after_save([channel, then = std::move(then)](const SaveResult& saved) {
    channel->try_send(boost::system::error_code{}, then(saved));
  });
  auto [ec, result] = co_await channel->async_receive(asio::as_tuple(asio::use_awaitable));
  if (ec) co_return err(ec.message());
  co_return std::move(result);
}

std::string to_account(std::string_view account_id) { return "acct:" + std::string(account_id); }

boost::asio::awaitable<SaveResult> seal_and_send(Context& ctx, const std::string& account_id,
                                                 const AppMessage& message) {
  // Not a coroutine itself: it returns outbox_send's awaitable, so that result comes through
  // unchanged.
  return outbox_send(ctx, Outgoing{account_id, message, {}, {}, std::nullopt});
}

void emit_in_turn(Context& ctx, std::string name, json::Value payload) {
  // The queued step holds `ctx` by reference, so the context must outlive it.
  ctx.saver().in_turn([&ctx, name = std::move(name), p = std::move(payload)]() mutable {
    ctx.events.emit(std::move(name), std::move(p));
  });
}

}  // namespace qv
