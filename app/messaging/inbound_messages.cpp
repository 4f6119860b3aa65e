#include <algorithm>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <vector>

#include "app/commands/event_builders.hpp"
#include "app/messaging/flow_support.hpp"
#include "app/platform/utf8.hpp"
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "app/commands/add_contact.hpp"
#include "app/commands/text.hpp"
#include "app/messaging/flow.hpp"
#include "app/messaging/inbound.hpp"
#include "app/messaging/outbox.hpp"
#include "app/store/schema.hpp"
#include "app/transfer/file_protocol.hpp"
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
};

// Bounded lists kept in kv rows, one item a line, oldest first: the mids of frames handled
// lately (a frame delivered again is acknowledged and changes nothing) and the initial headers
// (ik, ek) that started a session (a replayed one never replaces a session).
constexpr const char* kHandledMids = "handled_mids";
constexpr std::size_t kHandledMidsMax = 512;
constexpr const char* kAcceptedInitials = "accepted_initials";
constexpr std::size_t kAcceptedInitialsMax = 256;

std::vector<std::string> kv_lines(db::Db& db, const char* key) {
  std::vector<std::string> out;
  auto v = db::kv_get(db.connection, key);
  if (!v) return out;
  std::string_view rest(reinterpret_cast<const char*>(v->data()), v->size());
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    out.emplace_back(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
  }
  return out;
}

bool kv_has_line(db::Db& db, const char* key, std::string_view item) {
  for (const auto& line : kv_lines(db, key))
    if (line == item) return true;
  return false;
}

// Adds the item (the oldest go once the list is full); with the `db` lock held. The change is
// marked by the caller's own.
void kv_add_line(db::Db& db, const char* key, std::string_view item, std::size_t max) {
  if (item.empty() || item.find('\n') != std::string_view::npos) return;
  auto lines = kv_lines(db, key);
  lines.emplace_back(item);
  const std::size_t skip = lines.size() > max ? lines.size() - max : 0;
  std::string joined;
  for (std::size_t i = skip; i < lines.size(); ++i) {
    if (i > skip) joined += '\n';
    joined += lines[i];
  }
  (void)db::kv_put(db, key,
                   std::span<const std::uint8_t>(
                       reinterpret_cast<const std::uint8_t*>(joined.data()), joined.size()));
}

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
    return Opened{it->second, std::move(*plain)};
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
    if (auto plain = ratchet_decrypt(current->second, env)) return Opened{account, std::move(*plain)};
  // No session, or the peer started a new one (re-added us, a new device, both adding at
  // once): a fresh session that opens the envelope replaces the old one, but only from an
  // initial header not accepted before; a replayed one changes nothing.
  const std::string started_by = initial_key(*initial);
  {
    std::lock_guard lock(ctx.app.db.mutex);
    if (!ctx.app.db.value || kv_has_line(*ctx.app.db.value, kAcceptedInitials, started_by))
      return std::nullopt;
  }
  auto fresh = accept_session(u.identity, env);
  if (!fresh) return std::nullopt;
  auto plain = ratchet_decrypt(*fresh, env);
  if (!plain) return std::nullopt;
  // Except when both sides started a session and sent on it before either heard from the
  // other: if each took the other's, each would then seal with a session the other has just
  // dropped. Both keep the one started by the lower account id; its starter still opens
  // what the other sent under the other session, through a fresh session for each envelope.
  const bool both_started = current != u.sessions.end() && current->second.pending_initial;
  if (both_started && own_account_id(u) < account) return Opened{account, std::move(*plain)};
  u.sessions.insert_or_assign(account, std::move(*fresh));
  {
    std::lock_guard lock(ctx.app.db.mutex);
    if (ctx.app.db.value) {
      kv_add_line(*ctx.app.db.value, kAcceptedInitials, started_by, kAcceptedInitialsMax);
    }
  }
  return Opened{account, std::move(*plain)};
}

// The sender's device, kept in memory and in the contact's row so that its regular envelopes
// still open after a restart.
void record_device(Context& ctx, UnlockedIdentity& u, const std::string& account,
                   const std::string& device) {
  if (device.empty()) return;
  u.device_accounts[device] = account;
  std::lock_guard lock(ctx.app.db.mutex);
  if (!ctx.app.db.value) return;
  auto stored = db::contact_device_id(*ctx.app.db.value, account);
  if (stored && *stored && **stored != device) {
    (void)db::set_contact_device_id(*ctx.app.db.value, account, device);
    ctx.flow().saver().changed();
  }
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
  ctx.flow().stranger_forget(account);
  {
    std::lock_guard lock(ctx.app.db.mutex);
    if (!ctx.app.db.value) return;
    db::Db& db = *ctx.app.db.value;
    auto row = db::contact_device_id(db, account);
    auto forgotten = db::forget_stranger(db, account);
    ctx.flow().saver().changed();
    if (!row || *row || !forgotten) return;
  }
  u.sessions.erase(account);
  std::erase_if(u.device_accounts, [&](const auto& d) { return d.second == account; });
}

// Someone who is not a contact cannot fill the store: only their newest messages stay, each
// with the key it came under, and strangers together keep at most kStrangerMessagesTotal.
// Gives the stranger heard from longest ago once they keep more, for the caller to drop.
std::optional<std::string> keep_stranger_message(Context& ctx, db::Db& db,
                                                 const UnlockedIdentity& u,
                                                 const std::string& account,
                                                 const db::MessageRow& row) {
  // Without a checked key (the stranger was forgotten meanwhile) no pin ever matches it.
  const Key32 ikdh = ctx.flow().stranger_ikdh(account).value_or(Key32{});
  (void)db::insert_stranger_message(db, row, account, u.db_key.span(), ikdh);
  (void)db::keep_newest_messages(db, account, kStrangerMessagesMax);
  ctx.flow().stranger_heard(account);
  auto kept = db::count_stranger_messages(db);
  if (!kept || *kept <= kStrangerMessagesTotal) return std::nullopt;
  auto oldest = db::stranger_heard_longest_ago(db, account);
  if (!oldest || !*oldest) return std::nullopt;
  return std::move(**oldest);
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
      fresh = !(found && *found);
      if (fresh) {
        const db::MessageRow row{m.id, "in", body, "delivered", ts};
        auto contact = db::contact_device_id(db, account);
        if (contact && *contact)
          (void)db::insert_message(db, row, account, u.db_key.span());
        else
          dropped = keep_stranger_message(ctx, db, u, account, row);
        ctx.flow().saver().changed();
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
  std::lock_guard lock(ctx.app.db.mutex);
  if (!ctx.app.db.value) return;
  db::Db& db = *ctx.app.db.value;
  for (const auto& id : ids) {
    auto found = db::find_message_of(db, account, id);
    if (!found || !*found || (*found)->dir != "out") continue;
    if (advance_state(ctx, db, account, id, "read") == StateMove::moved)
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
  std::lock_guard lock(ctx.app.db.mutex);
  if (!ctx.app.db.value) return;
  db::Db& db = *ctx.app.db.value;
  auto found = db::find_message_of(db, account, *ref);
  if (!found || !*found || (*found)->dir != "in" ||
      (*found)->state == "retracted")
    return;
  (void)db::update_message_body(db, account, *ref, body, u.db_key.span());
  (void)advance_state(ctx, db, account, *ref, retract ? "retracted" : "delivered");
  ctx.flow().saver().changed();
  out.events.emplace_back(events::kEdit, events::edit_received(account, *ref, body, retract));
}

void on_profile(Context& ctx, const std::string& account, const AppMessage& m, Outcome& out) {
  std::string nickname;
  if (auto n = m.body.get_string("nickname"))
    nickname = first_chars(announced_nickname(*n), kPeerNicknameMaxChars);
  if (!nickname.empty()) {
    std::lock_guard lock(ctx.app.db.mutex);
    if (ctx.app.db.value) {
      (void)db::set_peer_nickname(*ctx.app.db.value, account, nickname);
      ctx.flow().saver().changed();
    }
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
    ctx.flow().stranger_failed(account);
    co_return;
  }
  if (auto gone = ctx.flow().stranger_known(account, fetched->bundle.ikdh)) {
    std::lock_guard lock(ctx.app.unlocked_identity.mutex);
    if (ctx.app.unlocked_identity.value)
      drop_stranger(ctx, *ctx.app.unlocked_identity.value, *gone);
  }
  while (auto next = ctx.flow().stranger_next(account)) handle_message(ctx, std::move(*next), true);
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
  std::optional<std::string> stranger;  // the claimed account of an initial envelope, not a contact
  {
    std::lock_guard lock(ctx.app.unlocked_identity.mutex);
    if (!ctx.app.unlocked_identity.value) return;
    UnlockedIdentity& u = *ctx.app.unlocked_identity.value;
    own_device = own_device_id(u);
    // A frame handled before (delivered again after a crash between save and ack, or a lost
    // ack) is acknowledged before anything is opened: its keys are spent, and opening it
    // again could only fail or, for an initial envelope, start a session anew.
    std::optional<std::string> claimed;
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
      repeated = repeated || kv_has_line(db, kHandledMids, frame.mid);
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
      node_ikdh = ctx.flow().stranger_ikdh(*stranger);
    } else {
      auto answer = ctx.flow().stranger_frame(*stranger, frame);
      if (answer.start) {
        NodeLinkPtr link = ctx.flow().link();
        if (!link) {
          ctx.flow().stranger_failed(*stranger);
          return;
        }
        boost::asio::co_spawn(ctx.io(), check_stranger(ctx, std::move(link), *stranger),
                              boost::asio::detached);
      }
      if (!answer.ikdh) return;
      node_ikdh = answer.ikdh;
    }
  }
  if (repeated) {
    Frame ack = ack_frame(frame, own_device);
    ctx.flow().saver().after_save([&ctx, ack = std::move(ack)](const SaveResult& saved) {
      if (NodeLinkPtr link = ctx.flow().link(); saved && link) (void)link->send_frame(ack);
    });
    return;
  }
  {
    std::lock_guard lock(ctx.app.unlocked_identity.mutex);
    if (!ctx.app.unlocked_identity.value) return;
    UnlockedIdentity& u = *ctx.app.unlocked_identity.value;
    auto opened = open_envelope(ctx, u, *envelope, device, node_ikdh);
    if (!opened) return;
    account = opened->account_id;
    // Without a row for the opened session nothing is acknowledged: the node delivers the
    // frame again and the stored session opens it again.
    if (!keep_session(ctx, u, account, u.sessions.at(account))) return;
    record_device(ctx, u, account, device);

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
      if (ctx.app.db.value) {
        kv_add_line(*ctx.app.db.value, kHandledMids, frame.mid, kHandledMidsMax);
        ctx.flow().saver().changed();
      }
    }
  }

  // File-transfer signalling belongs to the transfer; it is handed over with no lock held.
  if (signal)
    if (auto h = ctx.flow().rtc_signal_handler()) h(signal->first, signal->second);

  if (!out.ack) return;
  // The node hears of the message only once a save that holds it (and the session state
  // that opened it) has completed; the receipt is sealed by a session state in the same save.
  Frame ack = ack_frame(frame, own_device);
  if (lazy_ack) {
    // What nobody waits for in person (a receipt's or a typing notice's acknowledgement)
    // rides the next save instead of starting one; its events need not wait for it.
    for (auto& [name, payload] : out.events) emit_in_turn(ctx, std::move(name), std::move(payload));
    ctx.flow().saver().after_save(
        [&ctx, ack = std::move(ack)](const SaveResult& saved) {
          if (NodeLinkPtr link = ctx.flow().link(); saved && link) (void)link->send_frame(ack);
        },
        StoreSaver::Wait::lazy);
    return;
  }
  ctx.flow().saver().after_save(
      [&ctx, ack = std::move(ack), out = std::move(out)](const SaveResult& saved) mutable {
        NodeLinkPtr link = ctx.flow().link();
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
