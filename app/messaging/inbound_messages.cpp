#include "app/messaging/inbound.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <variant>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "app/messaging/event_builders.hpp"
#include "app/messaging/file_protocol.hpp"
#include "app/messaging/in_turn.hpp"
#include "app/messaging/inbox_decision.hpp"
#include "app/messaging/key_pins.hpp"
#include "app/messaging/outbox.hpp"
#include "app/node/bundle.hpp"
#include "app/platform/text.hpp"
#include "app/platform/utf8.hpp"
#include "app/store/schema.hpp"
#include "core/encoding.hpp"
#include "core/identity/keys.hpp"
#include "core/session/ratchet.hpp"
#include "core/session/x3dh.hpp"

namespace qv {

namespace {

constexpr std::int64_t kStrangerMessagesMax = 50;
constexpr std::int64_t kStrangerMessagesTotal = 1000;

// The acknowledgement names this device as its sender: the node drops one whose `from` is
// not the acknowledging device.
Frame ack_frame(const Frame& incoming, const std::string& own_device) {
  Frame ack = frame_with_route(new_frame(FrameKind::Ack), own_device, incoming.from.value_or(""));
  ack.payload = json::Value::object({{"ref_mid", incoming.mid}, {"status", "delivered"}});
  return ack;
}

void send_ack_after_save(Context& ctx, Frame ack, StoreSaver::Wait wait) {
  ctx.saver().after_save(
      [&ctx, ack = std::move(ack)](const SaveResult& saved) {
        if (NodeLinkPtr link = ctx.link(); saved && link) (void)link->send_frame(ack);
      },
      wait);
}

// The account whose session opens the envelope, with the session opened (sessions updated).
struct Opened {
  std::string account_id;
  Bytes plaintext;
  std::optional<std::string> new_header;  // the initial header to record for this envelope
};

std::string initial_key(const InitialHeader& h) {
  return base64_encode(h.ik.data(), h.ik.size()) + ":" + base64_encode(h.ek.data(), h.ek.size());
}

// `node_ikdh`: for an account that is not a contact, the identity key its bundle on the node
// gives; an initial envelope of such an account is accepted only with that key. Writes no row:
// a new header comes back in `new_header`, for the caller to record before anything else is
// opened (it holds `unlocked_identity` until then).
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
  // Except when both sides started a session and sent on it before either heard from the
  // other: if each took the other's, each would then seal with a session the other has just
  // dropped. Both keep the one started by the lower account id; its starter still opens
  // what the other sent under the other session, through a fresh session for each envelope,
  // and so under a header it has accepted already, until the other answers on its session.
  const bool both_started = current != u.sessions.end() && current->second.pending_initial;
  const bool keep_own = both_started && own_account_id(u) < account;
  const std::string started_by = initial_key(*initial);
  bool accepted = false;
  {
    std::lock_guard lock(ctx.app.db.mutex);
    if (!ctx.app.db.value) return std::nullopt;
    auto found = db::header_accepted(*ctx.app.db.value, account, started_by);
    if (!found || (*found && !keep_own)) return std::nullopt;
    accepted = *found;
  }
  auto fresh = accept_session(u.identity, env);
  if (!fresh) return std::nullopt;
  auto plain = ratchet_decrypt(*fresh, env);
  if (!plain) return std::nullopt;
  // The header is recorded whether or not its session is kept: a replay of it must not be
  // opened again once the conversation has moved on.
  if (!keep_own) u.sessions.insert_or_assign(account, std::move(*fresh));
  return Opened{account, std::move(*plain),
                accepted ? std::nullopt : std::optional<std::string>(started_by)};
}

// Puts the account's session back as it was before the frame opened, in memory and in its
// row, and forgets the header the frame recorded: a frame whose effect could not be written
// is not acknowledged, and the node's next delivery must open it again.
void undo_open(StoreChange& change, UnlockedIdentity& u, const std::string& account,
               const std::optional<Session>& before, const std::optional<std::string>& header) {
  if (before)
    u.sessions.insert_or_assign(account, *before);
  else
    u.sessions.erase(account);
  if (!change.open()) return;
  db::Db& db = change.db();
  auto undone =
      before ? db::save_session(db, account, u.db_key.span(), *before) : db::DbResult<void>{};
  if (undone && header) undone = db::forget_accepted_header(db, account, *header);
  if (!undone) std::fprintf(stderr, "[db] 会话未能复原：%s\n", undone.error().c_str());
}

// The sender's device, kept in memory and in the contact's row so that its regular envelopes
// still open after a restart.
void record_device(StoreChange& change, UnlockedIdentity& u, const std::string& account,
                   const std::string& device) {
  if (device.empty()) return;
  u.device_accounts[device] = account;
  auto stored = db::contact_device_id(change.db(), account);
  if (!change.keep(stored)) return;
  if (*stored && **stored != device)
    (void)change.keep(db::set_contact_device_id(change.db(), account, device));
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
    auto change = ctx.change_store();
    if (!change.open()) return;
    auto row = db::contact_device_id(change.db(), account);
    const bool forgotten = change.keep(db::forget_stranger(change.db(), account));
    if (!row || *row || !forgotten) return;
  }
  u.sessions.erase(account);
  std::erase_if(u.device_accounts, [&](const auto& d) { return d.second == account; });
}

// Someone who is not a contact cannot fill the store: only their newest messages stay, each
// with the key it came under, and strangers together keep at most kStrangerMessagesTotal.
// Once strangers keep more, `dropped` names the one heard from longest ago, for the caller to
// drop.
void keep_stranger_message(Context& ctx, StoreChange& change, const UnlockedIdentity& u,
                           const std::string& account, const db::MessageRow& row,
                           std::optional<std::string>& dropped) {
  db::Db& db = change.db();
  // Without a checked key (the stranger was forgotten meanwhile) no pin ever matches it.
  const Key32 ikdh = ctx.strangers().ikdh(account).value_or(Key32{});
  if (!change.keep(db::insert_stranger_message(db, row, account, u.db_key.span(), ikdh))) return;
  (void)db::keep_newest_messages(db, account, kStrangerMessagesMax);
  (void)db::forget_unkept_handled_frames(db, account);
  ctx.strangers().heard(account);
  auto kept = db::count_stranger_messages(db);
  if (!kept || *kept <= kStrangerMessagesTotal) return;
  auto oldest = db::stranger_heard_longest_ago(db, account);
  if (oldest && *oldest) dropped = std::move(**oldest);
}

// The facts about the sender's conversation that the decision on `m` needs.
inbox::MessageFacts read_facts(db::Db& db, const std::string& account, const Frame& frame,
                               const AppMessage& m) {
  inbox::MessageFacts f;
  f.account = account;
  f.frame_mid = frame.mid;
  f.now_ms = ms_since_epoch(std::chrono::system_clock::now());
  auto contact = db::contact_device_id(db, account);
  f.contact = contact && *contact;
  for (const auto& id : inbox::ids_to_read(m)) {
    inbox::RowLookup lookup;
    auto found = db::find_message_of(db, account, id);
    if (!found)
      lookup.kind = inbox::RowLookup::unreadable;
    else if (*found)
      lookup = {inbox::RowLookup::present, {(*found)->dir, (*found)->state}};
    f.rows.insert_or_assign(id, std::move(lookup));
  }
  return f;
}

// Writes the decided rows into the change; a stranger to drop comes back in `dropped`.
void write_rows(Context& ctx, StoreChange& change, const UnlockedIdentity& u,
                const std::string& account, const std::vector<inbox::Write>& writes,
                std::optional<std::string>& dropped) {
  db::Db& db = change.db();
  for (const auto& w : writes) {
    if (change.failed()) return;
    if (const auto* insert = std::get_if<inbox::InsertMessage>(&w)) {
      if (insert->stranger)
        keep_stranger_message(ctx, change, u, account, insert->row, dropped);
      else
        change.keep(db::insert_message(db, insert->row, account, u.db_key.span()));
    } else if (const auto* body = std::get_if<inbox::UpdateBody>(&w)) {
      change.keep(db::update_message_body(db, account, body->mid, body->body, u.db_key.span()));
    } else if (const auto* state = std::get_if<inbox::AdvanceState>(&w)) {
      change.keep(db::update_message_state(db, account, state->mid, state->state));
    } else if (const auto* nickname = std::get_if<inbox::SetNickname>(&w)) {
      change.keep(db::set_peer_nickname(db, account, nickname->nickname));
    } else if (const auto* handled = std::get_if<inbox::NoteHandled>(&w)) {
      change.keep(db::note_handled_frame(db, account, handled->frame_mid));
    }
  }
}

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

// What the frame led to once its rows are kept, for the runtime to carry out.
struct Carried {
  std::string own_device;
  std::string account;
  inbox::Decision decision;
  std::optional<std::string> dropped;  // a stranger past the bound
  std::optional<Frame> receipt;
};

// Opens the frame and writes its effect with the opened session in one change; nothing when
// the frame is not taken (not opened, not a message, or its rows not kept: then the session
// is as before and nothing follows).
std::optional<Carried> open_and_keep(Context& ctx, const Frame& frame, const SessionEnvelope& env,
                                     const std::optional<std::string>& claimed,
                                     const std::optional<Key32>& node_ikdh) {
  const std::string device = frame.from.value_or("");
  std::lock_guard lock(ctx.app.unlocked_identity.mutex);
  if (!ctx.app.unlocked_identity.value) return std::nullopt;
  UnlockedIdentity& u = *ctx.app.unlocked_identity.value;
  std::optional<Session> before;
  if (claimed)
    if (auto s = u.sessions.find(*claimed); s != u.sessions.end()) before = s->second;
  auto opened = open_envelope(ctx, u, env, device, node_ikdh);
  if (!opened) return std::nullopt;
  Carried out;
  std::string receipt_for;
  out.own_device = own_device_id(u);
  out.account = opened->account_id;
  if (out.account != claimed) before.reset();
  {
    auto change = ctx.change_store();
    // Without the rows of the opened session and of the frame's effect nothing is
    // acknowledged, and the session is put back: the node delivers the frame again and the
    // session opens it again.
    auto give_up = [&] {
      undo_open(change, u, out.account, before, opened->new_header);
      return std::nullopt;
    };
    if (!change.open()) return give_up();
    if (opened->new_header)
      change.keep(db::note_accepted_header(change.db(), out.account, *opened->new_header));
    change.keep(db::save_session(change.db(), out.account, u.db_key.span(),
                                 u.sessions.at(out.account)));
    if (!change.failed()) record_device(change, u, out.account, device);
    if (change.failed()) return give_up();

    // Invalid UTF-8 in the opened text becomes U+FFFD rather than losing the message.
    std::string text = platform::lossy_utf8(std::string_view(
        reinterpret_cast<const char*>(opened->plaintext.data()), opened->plaintext.size()));
    wipe(opened->plaintext);
    auto message = parse_app_message(text);
    wipe(text);
    if (!message) return std::nullopt;

    out.decision =
        inbox::decide_message(*message, read_facts(change.db(), out.account, frame, *message));
    if (out.decision.put_back) return give_up();
    write_rows(ctx, change, u, out.account, out.decision.writes, out.dropped);
    if (change.failed()) return give_up();
    receipt_for = message->id;
  }
  if (out.dropped) drop_stranger(ctx, u, *out.dropped);
  // Sealed once the change has ended, by a session state in the same save as the message.
  if (out.decision.receipt) out.receipt = auto_receipt(ctx, u, out.account, receipt_for, device);
  return out;
}

}  // namespace

void handle_app_message(Context& ctx, Frame frame) { handle_message(ctx, std::move(frame), false); }

namespace {

void handle_message(Context& ctx, Frame frame, bool checked) {
  auto envelope = envelope_from_msg_payload(frame.payload);
  if (!envelope) return;
  const std::string device = frame.from.value_or("");

  std::string own_device;
  std::optional<std::string> claimed;  // the account the envelope says it comes from
  inbox::FrameFacts facts;
  {
    std::lock_guard lock(ctx.app.unlocked_identity.mutex);
    if (!ctx.app.unlocked_identity.value) return;
    UnlockedIdentity& u = *ctx.app.unlocked_identity.value;
    own_device = own_device_id(u);
    if (const InitialHeader* h = envelope_initial_header(*envelope)) {
      claimed = short_key_code(h->ik);
    } else if (auto it = u.device_accounts.find(device); it != u.device_accounts.end()) {
      claimed = it->second;
    }
    std::lock_guard db_lock(ctx.app.db.mutex);
    if (!ctx.app.db.value) return;
    db::Db& db = *ctx.app.db.value;
    auto handled = db::frame_handled(db, claimed, frame.mid);
    if (!handled) return;
    facts.handled = *handled;
    if (envelope_initial_header(*envelope) && claimed) {
      auto row = db::contact_device_id(db, *claimed);
      facts.stranger = !(row && *row);
    }
  }
  // An initial envelope from an account that is not a contact waits for the check of its
  // identity key against the node (one request per account); the reader goes on meanwhile,
  // and that account's later frames wait behind it in order.
  std::optional<Key32> node_ikdh;
  switch (inbox::decide_frame(facts)) {
    case inbox::FrameStep::ack_repeat:
      send_ack_after_save(ctx, ack_frame(frame, own_device), StoreSaver::Wait::now);
      return;
    case inbox::FrameStep::check_stranger:
      if (checked) {
        node_ikdh = ctx.strangers().ikdh(*claimed);
      } else {
        auto answer = ctx.strangers().frame(*claimed, frame);
        if (answer.start) {
          NodeLinkPtr link = ctx.link();
          if (!link) {
            ctx.strangers().forget(*claimed);
            return;
          }
          boost::asio::co_spawn(ctx.io(), check_stranger(ctx, std::move(link), *claimed),
                                boost::asio::detached);
        }
        if (!answer.ikdh) return;
        node_ikdh = answer.ikdh;
      }
      break;
    case inbox::FrameStep::open:
      if (!checked && claimed && ctx.strangers().wait_behind_check(*claimed, frame)) return;
      break;
  }

  auto carried = open_and_keep(ctx, frame, *envelope, claimed, node_ikdh);
  if (!carried) return;
  inbox::Decision& d = carried->decision;

  // File-transfer signalling belongs to the transfer; it is handed over with no lock held.
  if (d.signal)
    if (auto h = ctx.link_source().rtc_signal_handler()) h(carried->account, std::move(*d.signal));

  // The node hears of the message only once a save that holds it (and the session state
  // that opened it) has completed.
  Frame ack = ack_frame(frame, carried->own_device);
  switch (d.ack) {
    case inbox::Ack::none:
      return;
    case inbox::Ack::lazy:
      // What nobody waits for in person (a receipt's or a typing notice's acknowledgement)
      // rides the next save instead of starting one; its events need not wait for it.
      for (auto& [name, payload] : d.events)
        emit_in_turn(ctx, std::move(name), std::move(payload));
      send_ack_after_save(ctx, std::move(ack), StoreSaver::Wait::lazy);
      return;
    case inbox::Ack::after_save:
      break;
  }
  ctx.saver().after_save([&ctx, ack = std::move(ack), events = std::move(d.events),
                          receipt = std::move(carried->receipt)](const SaveResult& saved) mutable {
    NodeLinkPtr link = ctx.link();
    if (saved && link) (void)link->send_frame(ack);
    for (auto& [name, payload] : events) {
      if (name == events::kMessage)
        events::emit_message_event(ctx.events, std::move(payload));
      else
        ctx.events.emit(name, std::move(payload));
    }
    if (receipt) {
      SaveResult sent = !saved ? saved
                        : link ? link->send_frame(*receipt)
                               : SaveResult(err(std::string("节点未连接")));
      if (!sent) std::fprintf(stderr, "[outbox] 回执未发送：%s\n", sent.error().c_str());
    }
  });
}

}  // namespace

}  // namespace qv
