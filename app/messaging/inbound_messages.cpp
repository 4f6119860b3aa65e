#include <algorithm>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <vector>

#include "app/messaging/event_builders.hpp"
#include "app/messaging/in_turn.hpp"
#include "app/messaging/key_pins.hpp"
#include "app/messaging/message_state.hpp"
#include "app/messaging/message_text.hpp"
#include "app/messaging/sealing.hpp"
#include "app/platform/utf8.hpp"
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "app/messaging/file_protocol.hpp"
#include "app/messaging/inbound.hpp"
#include "app/messaging/outbox.hpp"
#include "app/node/bundle.hpp"
#include "app/platform/text.hpp"
#include "app/store/schema.hpp"
#include "core/encoding.hpp"
#include "core/identity/keys.hpp"
#include "core/session/ratchet.hpp"
#include "core/session/x3dh.hpp"

namespace qv {

namespace {

constexpr std::int64_t kStrangerMessagesMax = 50;
constexpr std::int64_t kStrangerMessagesTotal = 1000;

std::string placeholder(const char* word) {
  return std::string("[") + word + " 类型消息，v0.2 支持]";
}

// What one opened message leads to, in this order once the store holds its changes: the
// acknowledgement to the node, the events, then the automatic receipt.
struct Outcome {
  bool ack = true;
  bool unsaved = false;  // a row of the effect could not be written
  std::vector<std::pair<std::string, json::Value>> events;
  std::optional<Frame> receipt;
};

// The acknowledgement names this device as its sender: the node drops one whose `from` is
// not the acknowledging device.
Frame ack_frame(const Frame& incoming, const std::string& own_device) {
  Frame ack = frame_with_route(new_frame(FrameKind::Ack), own_device, incoming.from.value_or(""));
  ack.payload = json::Value::object({{"ref_mid", incoming.mid}, {"status", "delivered"}});
  return ack;
}

// The account whose session opens the envelope, with the session opened (sessions updated).
struct Opened {
  std::string account_id;
  Bytes plaintext;
  std::optional<std::string> new_header;  // the initial header recorded for this envelope
};

std::string initial_key(const InitialHeader& h) {
  return base64_encode(h.ik.data(), h.ik.size()) + ":" + base64_encode(h.ek.data(), h.ek.size());
}

// `node_ikdh`: for an account that is not a contact, the identity key its bundle on the node
// gives; an initial envelope of such an account is accepted only with that key.
std::optional<Opened> open_envelope(Context& ctx, UnlockedIdentity& u, const SessionEnvelope& env,
                                    const std::string& device,
                                    const std::optional<Key32>& node_ikdh) {
  const InitialHeader* initial = envelope_initial_header(env);
  if (!initial) {
    auto it = u.device_accounts.find(device);
    if (it == u.device_accounts.end()) return std::nullopt;
    auto s = u.sessions.find(it->second);
    if (s == u.sessions.end()) return std::nullopt;
    auto plain = ratchet_decrypt(s->second, env);
    if (!plain) return std::nullopt;
    return Opened{it->second, std::move(*plain), std::nullopt};
  }

  const std::string account = short_key_code(initial->ik);
  // The account id comes from `ik`, which nothing binds to `ikdh`: an envelope whose `ikdh`
  // differs from the one first seen for the account is someone else writing under its name.
  std::optional<Key32> pinned;
  bool contact = false;
  {
    std::lock_guard lock(ctx.app.db.mutex);
    if (!ctx.app.db.value) return std::nullopt;
    pinned = pinned_ikdh(*ctx.app.db.value, account);
    auto row = db::contact_device_id(*ctx.app.db.value, account);
    contact = row && *row;
  }
  // A contact's key is the one that add_contact was given; anyone else's must be the one its
  // bundle on the node gives.
  if (pinned && *pinned != initial->ikdh) return std::nullopt;
  if (!contact && node_ikdh != initial->ikdh) return std::nullopt;

  auto current = u.sessions.find(account);
  if (current != u.sessions.end())
    if (auto plain = ratchet_decrypt(current->second, env))
      return Opened{account, std::move(*plain), std::nullopt};
  // No session, or the peer started a new one (re-added us, a new device, both adding at
  // once): a fresh session that opens the envelope replaces the old one, but only from an
  // initial header not accepted before; a replayed one changes nothing.
  // The caller holds `unlocked_identity` from this check to the record below, so no other
  // frame can be opened from the same header in between.
  const std::string started_by = initial_key(*initial);
  {
    std::lock_guard lock(ctx.app.db.mutex);
    if (!ctx.app.db.value) return std::nullopt;
    auto accepted = db::header_accepted(*ctx.app.db.value, account, started_by);
    if (!accepted || *accepted) return std::nullopt;
  }
  auto fresh = accept_session(u.identity, env);
  if (!fresh) return std::nullopt;
  auto plain = ratchet_decrypt(*fresh, env);
  if (!plain) return std::nullopt;
  // The header is recorded whether or not its session is kept: a replay of it must not be
  // opened again once the conversation has moved on. Without the record nothing is opened.
  {
    std::lock_guard lock(ctx.app.db.mutex);
    if (!ctx.app.db.value) return std::nullopt;
    if (!db::note_accepted_header(*ctx.app.db.value, account, started_by)) return std::nullopt;
    ctx.saver().changed();
  }
  // Except when both sides started a session and sent on it before either heard from the
  // other: if each took the other's, each would then seal with a session the other has just
  // dropped. Both keep the one started by the lower account id; its starter still opens
  // what the other sent under the other session, through a fresh session for each envelope.
  const bool both_started = current != u.sessions.end() && current->second.pending_initial;
  if (both_started && own_account_id(u) < account)
    return Opened{account, std::move(*plain), started_by};
  u.sessions.insert_or_assign(account, std::move(*fresh));
  return Opened{account, std::move(*plain), started_by};
}

// Puts the account's session back as it was before the frame opened, in memory and in its
// row, and forgets the header the frame recorded: a frame whose effect could not be written
// is not acknowledged, and the node's next delivery must open it again.
void undo_open(Context& ctx, UnlockedIdentity& u, const std::string& account,
               const std::optional<Session>& before, const std::optional<std::string>& header) {
  if (before)
    u.sessions.insert_or_assign(account, *before);
  else
    u.sessions.erase(account);
  std::lock_guard lock(ctx.app.db.mutex);
  if (!ctx.app.db.value) return;
  db::Db& db = *ctx.app.db.value;
  auto undone =
      before ? db::save_session(db, account, u.db_key.span(), *before) : db::DbResult<void>{};
  if (undone && header) undone = db::forget_accepted_header(db, account, *header);
  if (!undone) std::fprintf(stderr, "[db] 会话未能复原：%s\n", undone.error().c_str());
  ctx.saver().changed();
}

// The sender's device, kept in memory and in the contact's row so that its regular envelopes
// still open after a restart; false when the row could not be written.
bool record_device(Context& ctx, UnlockedIdentity& u, const std::string& account,
                   const std::string& device) {
  if (device.empty()) return true;
  u.device_accounts[device] = account;
  std::lock_guard lock(ctx.app.db.mutex);
  if (!ctx.app.db.value) return false;
  auto stored = db::contact_device_id(*ctx.app.db.value, account);
  if (!stored) return false;
  if (*stored && **stored != device) {
    if (!db::set_contact_device_id(*ctx.app.db.value, account, device)) return false;
    ctx.saver().changed();
  }
  return true;
}

std::optional<Frame> auto_receipt(Context& ctx, UnlockedIdentity& u, const std::string& account,
                                  const std::string& mid, const std::string& device) {
  if (!u.sessions.count(account)) return std::nullopt;
  AppMessage receipt = new_app_message(
      AppMessageType::ChatReceipt, json::Value::object({{"read_ids", json::Value::array({mid})}}));
  auto frame = seal_and_keep(ctx, u, Outgoing{account, receipt, {}, device, std::nullopt});
  if (!frame) {
    std::fprintf(stderr, "[outbox] 回执未封装：%s\n", frame.error().c_str());
    return std::nullopt;
  }
  return std::move(*frame);
}

// Drops what a stranger left: its stored messages, its session and the devices it wrote from;
// one made a contact meanwhile keeps everything. With `unlocked_identity` held.
void drop_stranger(Context& ctx, UnlockedIdentity& u, const std::string& account) {
  ctx.strangers().forget(account);
  {
    std::lock_guard lock(ctx.app.db.mutex);
    if (!ctx.app.db.value) return;
    db::Db& db = *ctx.app.db.value;
    auto row = db::contact_device_id(db, account);
    auto forgotten = db::forget_stranger(db, account);
    ctx.saver().changed();
    if (!row || *row || !forgotten) return;
  }
  u.sessions.erase(account);
  std::erase_if(u.device_accounts, [&](const auto& d) { return d.second == account; });
}

// Someone who is not a contact cannot fill the store: only their newest messages stay, each
// with the key it came under, and strangers together keep at most kStrangerMessagesTotal.
// False when the message could not be stored; once strangers keep more, `dropped` names the
// one heard from longest ago, for the caller to drop.
bool keep_stranger_message(Context& ctx, db::Db& db, const UnlockedIdentity& u,
                           const std::string& account, const db::MessageRow& row,
                           std::optional<std::string>& dropped) {
  // Without a checked key (the stranger was forgotten meanwhile) no pin ever matches it.
  const Key32 ikdh = ctx.strangers().ikdh(account).value_or(Key32{});
  if (!db::insert_stranger_message(db, row, account, u.db_key.span(), ikdh)) return false;
  (void)db::keep_newest_messages(db, account, kStrangerMessagesMax);
  ctx.strangers().heard(account);
  auto kept = db::count_stranger_messages(db);
  if (!kept || *kept <= kStrangerMessagesTotal) return true;
  auto oldest = db::stranger_heard_longest_ago(db, account);
  if (oldest && *oldest) dropped = std::move(**oldest);
  return true;
}

void on_chat(Context& ctx, UnlockedIdentity& u, const std::string& account, const AppMessage& m,
             const std::string& device, Outcome& out) {
  std::string body;
  switch (m.type) {
    case AppMessageType::ChatText:
      if (auto t = m.body.get_string("text")) body = *t;
      break;
    case AppMessageType::ChatImage:
      body = placeholder("图片");
      break;
    case AppMessageType::ChatVoice:
      body = placeholder("语音");
      break;
    default:
      body = placeholder("文件");
      break;
  }
  // No message comes from the future: a stamp later than its arrival is kept as the arrival.
  const std::uint64_t ts = std::min(m.ts, ms_since_epoch(std::chrono::system_clock::now()));
  bool fresh = true;
  std::optional<std::string> dropped;
  {
    std::lock_guard lock(ctx.app.db.mutex);
    if (ctx.app.db.value) {
      db::Db& db = *ctx.app.db.value;
      // A message sent again (after the node had dropped it, or an acknowledgement was lost)
      // is acknowledged, but stored and shown only once.
      auto found = db::find_message_of(db, account, m.id);
      if (!found) {
        out.ack = false;
        out.unsaved = true;
        return;
      }
      fresh = !*found;
      if (fresh) {
        // A message that is not in the store is neither acknowledged nor shown nor answered:
        // the node delivers it again.
        const db::MessageRow row{m.id, "in", body, "delivered", ts};
        auto contact = db::contact_device_id(db, account);
        const bool stored = contact && *contact
                                ? bool(db::insert_message(db, row, account, u.db_key.span()))
                                : keep_stranger_message(ctx, db, u, account, row, dropped);
        if (!stored) {
          out.ack = false;
          out.unsaved = true;
          return;
        }
        ctx.saver().changed();
      }
    }
  }
  if (dropped) drop_stranger(ctx, u, *dropped);
  if (fresh)
    out.events.emplace_back(events::kMessage, events::message(account, m.id, body, ts));
  out.receipt = auto_receipt(ctx, u, account, m.id, device);
}

void on_receipt(Context& ctx, const std::string& account, const AppMessage& m, Outcome& out) {
  std::vector<std::string> ids;
  if (const json::Value* list = m.body.find("read_ids"); list && list->as_array())
    for (const json::Value& e : *list->as_array())
      if (const std::string* s = e.as_string()) ids.push_back(*s);
  auto change = ctx.change_store();
  if (!ctx.app.db.value) return;
  db::Db& db = *ctx.app.db.value;
  for (const auto& id : ids) {
    auto found = db::find_message_of(db, account, id);
    if (!found || !*found || (*found)->dir != "out") continue;
    if (advance_state(change, account, id, "read") == StateMove::moved)
      out.events.emplace_back(events::kAck, events::ack(id, "read"));
  }
}

void on_edit(Context& ctx, UnlockedIdentity& u, const std::string& account, const AppMessage& m,
             Outcome& out) {
  auto ref = m.body.get_string("ref_id");
  if (!ref) {
    out.ack = false;
    return;
  }
  const bool retract = m.type == AppMessageType::ChatRetract;
  std::string body = retract ? events::kRetractedBody : m.body.get_string("text").value_or("");
  auto change = ctx.change_store();
  if (!ctx.app.db.value) return;
  db::Db& db = *ctx.app.db.value;
  auto found = db::find_message_of(db, account, *ref);
  if (!found || !*found || (*found)->dir != "in" ||
      (*found)->state == "retracted")
    return;
  if (!db::update_message_body(db, account, *ref, body, u.db_key.span())) {
    out.ack = false;
    out.unsaved = true;
    return;
  }
  (void)advance_state(change, account, *ref, retract ? "retracted" : "delivered");
  ctx.saver().changed();
  out.events.emplace_back(events::kEdit, events::edit_received(account, *ref, body, retract));
}

void on_profile(Context& ctx, const std::string& account, const AppMessage& m, Outcome& out) {
  std::string nickname;
  if (auto n = m.body.get_string("nickname"))
    nickname = first_chars(announced_nickname(*n), kPeerNicknameMaxChars);
  if (!nickname.empty()) {
    std::lock_guard lock(ctx.app.db.mutex);
    if (!ctx.app.db.value || !db::set_peer_nickname(*ctx.app.db.value, account, nickname)) {
      out.ack = false;
      out.unsaved = true;
      return;
    }
    ctx.saver().changed();
  }
  out.events.emplace_back(events::kProfile, events::profile(account, nickname));
}

}  // namespace

namespace {

void handle_message(Context& ctx, Frame frame, bool checked);

// Checks a stranger's identity key against its bundle on the node, then handles the frames
// that waited for it, in order. On failure they are dropped unacknowledged: the node delivers
// them again.
boost::asio::awaitable<void> check_stranger(Context& ctx, NodeLinkPtr link, std::string account) {
  auto fetched = co_await fetch_bundle(link, account);
  if (!fetched) {
    ctx.strangers().forget(account);
    co_return;
  }
  if (auto gone = ctx.strangers().known(account, fetched->bundle.ikdh)) {
    std::lock_guard lock(ctx.app.unlocked_identity.mutex);
    if (ctx.app.unlocked_identity.value)
      drop_stranger(ctx, *ctx.app.unlocked_identity.value, *gone);
  }
  while (auto next = ctx.strangers().next(account)) handle_message(ctx, std::move(*next), true);
}

}  // namespace

void handle_app_message(Context& ctx, Frame frame) { handle_message(ctx, std::move(frame), false); }

namespace {

void handle_message(Context& ctx, Frame frame, bool checked) {
  auto envelope = envelope_from_msg_payload(frame.payload);
  if (!envelope) return;
  const std::string device = frame.from.value_or("");

  Outcome out;
  std::string own_device;
  std::string account;
  std::optional<std::pair<std::string, json::Value>> signal;
  bool lazy_ack = false;
  bool repeated = false;
  std::optional<std::string> claimed;   // the account the envelope says it comes from
  std::optional<std::string> stranger;  // the claimed account of an initial envelope, not a contact
  {
    std::lock_guard lock(ctx.app.unlocked_identity.mutex);
    if (!ctx.app.unlocked_identity.value) return;
    UnlockedIdentity& u = *ctx.app.unlocked_identity.value;
    own_device = own_device_id(u);
    // A frame handled before (delivered again after a crash between save and ack, or a lost
    // ack) is acknowledged before anything is opened: its keys are spent, and opening it
    // again could only fail or, for an initial envelope, start a session anew.
    if (const InitialHeader* h = envelope_initial_header(*envelope)) {
      claimed = short_key_code(h->ik);
    } else if (auto it = u.device_accounts.find(device); it != u.device_accounts.end()) {
      claimed = it->second;
    }
    {
      std::lock_guard db_lock(ctx.app.db.mutex);
      if (!ctx.app.db.value) return;
      db::Db& db = *ctx.app.db.value;
      if (claimed) {
        auto found = db::find_message_of(db, *claimed, frame.mid);
        repeated = found && *found && (*found)->dir == "in";
      }
      if (!repeated) {
        auto handled = db::mid_handled(db, frame.mid);
        if (!handled) return;
        repeated = *handled;
      }
      if (envelope_initial_header(*envelope) && claimed) {
        auto row = db::contact_device_id(db, *claimed);
        if (!(row && *row)) stranger = claimed;
      }
    }
  }
  // An initial envelope from an account that is not a contact waits for the check of its
  // identity key against the node (one request per account); the reader goes on meanwhile,
  // and that account's later frames wait behind it in order.
  std::optional<Key32> node_ikdh;
  if (!repeated && stranger) {
    if (checked) {
      node_ikdh = ctx.strangers().ikdh(*stranger);
    } else {
      auto answer = ctx.strangers().frame(*stranger, frame);
      if (answer.start) {
        NodeLinkPtr link = ctx.link();
        if (!link) {
          ctx.strangers().forget(*stranger);
          return;
        }
        boost::asio::co_spawn(ctx.io(), check_stranger(ctx, std::move(link), *stranger),
                              boost::asio::detached);
      }
      if (!answer.ikdh) return;
      node_ikdh = answer.ikdh;
    }
  } else if (!repeated && !checked && claimed && ctx.strangers().wait_behind_check(*claimed, frame)) {
    return;
  }
  if (repeated) {
    Frame ack = ack_frame(frame, own_device);
    ctx.saver().after_save([&ctx, ack = std::move(ack)](const SaveResult& saved) {
      if (NodeLinkPtr link = ctx.link(); saved && link) (void)link->send_frame(ack);
    });
    return;
  }
  {
    std::lock_guard lock(ctx.app.unlocked_identity.mutex);
    if (!ctx.app.unlocked_identity.value) return;
    UnlockedIdentity& u = *ctx.app.unlocked_identity.value;
    std::optional<Session> before;
    if (claimed)
      if (auto s = u.sessions.find(*claimed); s != u.sessions.end()) before = s->second;
    auto opened = open_envelope(ctx, u, *envelope, device, node_ikdh);
    if (!opened) return;
    account = opened->account_id;
    if (account != claimed) before.reset();
    // Without the rows of the opened session and of the frame's effect nothing is
    // acknowledged, and the session is put back: the node delivers the frame again and the
    // session opens it again.
    auto undo = [&] { undo_open(ctx, u, account, before, opened->new_header); };
    if (!keep_session(ctx, u, account, u.sessions.at(account)) ||
        !record_device(ctx, u, account, device)) {
      undo();
      return;
    }

    // Invalid UTF-8 in the opened text becomes U+FFFD rather than losing the message.
    std::string text = platform::lossy_utf8(std::string_view(
        reinterpret_cast<const char*>(opened->plaintext.data()), opened->plaintext.size()));
    wipe(opened->plaintext);
    auto message = parse_app_message(text);
    wipe(text);
    if (!message) return;
    switch (message->type) {
      case AppMessageType::ChatText:
      case AppMessageType::ChatImage:
      case AppMessageType::ChatVoice:
      case AppMessageType::ChatFile:
        on_chat(ctx, u, account, *message, device, out);
        break;
      case AppMessageType::ChatReceipt:
        on_receipt(ctx, account, *message, out);
        break;
      case AppMessageType::ChatEdit:
      case AppMessageType::ChatRetract:
        on_edit(ctx, u, account, *message, out);
        break;
      case AppMessageType::ChatTyping:
        out.events.emplace_back(events::kTyping, events::typing(account));
        break;
      case AppMessageType::SysProfile:
        on_profile(ctx, account, *message, out);
        break;
      case AppMessageType::RtcSignal:
        signal.emplace(account, std::move(message->body));
        break;
    }
    // A chat message under its own id is found again by its stored row; any other frame by
    // its mid, in the same save as its effect.
    lazy_ack = message->type == AppMessageType::ChatReceipt ||
               message->type == AppMessageType::ChatTyping;
    const bool chat_row = message->id == frame.mid &&
                          (message->type == AppMessageType::ChatText ||
                           message->type == AppMessageType::ChatImage ||
                           message->type == AppMessageType::ChatVoice ||
                           message->type == AppMessageType::ChatFile);
    if (out.ack && !chat_row) {
      std::lock_guard db_lock(ctx.app.db.mutex);
      if (!ctx.app.db.value || !db::note_handled_mid(*ctx.app.db.value, frame.mid))
        out.unsaved = true;
      else
        ctx.saver().changed();
    }
    if (out.unsaved) {
      undo();
      return;
    }
  }

  // File-transfer signalling belongs to the transfer; it is handed over with no lock held.
  if (signal)
    if (auto h = ctx.link_source().rtc_signal_handler()) h(signal->first, signal->second);

  if (!out.ack) return;
  // The node hears of the message only once a save that holds it (and the session state
  // that opened it) has completed; the receipt is sealed by a session state in the same save.
  Frame ack = ack_frame(frame, own_device);
  if (lazy_ack) {
    // What nobody waits for in person (a receipt's or a typing notice's acknowledgement)
    // rides the next save instead of starting one; its events need not wait for it.
    for (auto& [name, payload] : out.events) emit_in_turn(ctx, std::move(name), std::move(payload));
    ctx.saver().after_save(
        [&ctx, ack = std::move(ack)](const SaveResult& saved) {
          if (NodeLinkPtr link = ctx.link(); saved && link) (void)link->send_frame(ack);
        },
        StoreSaver::Wait::lazy);
    return;
  }
  ctx.saver().after_save(
      [&ctx, ack = std::move(ack), out = std::move(out)](const SaveResult& saved) mutable {
        NodeLinkPtr link = ctx.link();
        if (saved && link) (void)link->send_frame(ack);
        for (auto& [name, payload] : out.events) {
          if (name == events::kMessage)
            events::emit_message_event(ctx.events, std::move(payload));
          else
            ctx.events.emit(name, std::move(payload));
        }
        if (out.receipt) {
          SaveResult sent = !saved ? saved
                            : link ? link->send_frame(*out.receipt)
                                   : SaveResult(err(std::string("节点未连接")));
          if (!sent) std::fprintf(stderr, "[outbox] 回执未发送：%s\n", sent.error().c_str());
        }
      });
}

}  // namespace

}  // namespace qv
