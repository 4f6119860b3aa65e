// The handlers of the node's unasked frames, against a fake connection that records what they
// queue: every kind of frame and message, and the faults they must not have.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <limits>
#include <mutex>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "app/messaging/key_pins.hpp"
#include "app/messaging/inbound.hpp"
#include "app/store/schema.hpp"
#include "core/protocol/payloads.hpp"
#include "tests/app/store/store_fixture.hpp"
#include "tests/app/support/flow_fixture.hpp"

namespace qv::testing {
namespace {

using json::Value;

Frame frame_of(FrameKind kind, std::optional<Value> payload) {
  Frame f = new_frame(kind);
  f.payload = std::move(payload);
  return f;
}

class Inbound : public FlowTest {
 protected:
  void SetUp() override {
    FlowTest::SetUp();
    peer_ = std::make_unique<Peer>(Peer::starting_with(me(), 1));
    add_contact_row(peer_->account());
  }
  Peer& peer() { return *peer_; }
  std::uint32_t stored_opk_next() {
    std::lock_guard lock(app().db.mutex);
    return db::opk_next_from(db::kv_get(app().db.value->connection, "opk_next"));
  }
  // The acknowledgements among the queued frames.
  static std::vector<Frame> acks(const std::vector<Frame>& frames) {
    std::vector<Frame> out;
    for (const auto& f : frames)
      if (f.kind == FrameKind::Ack) out.push_back(f);
    return out;
  }
  std::unique_ptr<Peer> peer_;
};

TEST_F(Inbound, ATextIsStoredAcknowledgedByThisDeviceShownAndAnsweredWithAReceipt) {
  std::string mid;
  Frame in = peer().text("你好", me_account(), &mid);
  deliver(in);

  auto row = stored(mid);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->dir, "in");
  EXPECT_EQ(row->state, "delivered");
  EXPECT_EQ(conversation(peer().account()).at(0).body, "你好");

  auto sent = link_->take();
  ASSERT_EQ(sent.size(), 2u);
  // The node drops an acknowledgement whose sender is not the acknowledging device.
  EXPECT_EQ(sent[0].kind, FrameKind::Ack);
  EXPECT_EQ(sent[0].from, me_device());
  EXPECT_EQ(sent[0].to, peer().device);
  EXPECT_EQ(*sent[0].payload, Value::object({{"ref_mid", in.mid}, {"status", "delivered"}}));
  // The receipt goes to the sender's device, is kept by the node for an offline sender, and
  // names the message.
  EXPECT_EQ(sent[1].kind, FrameKind::Msg);
  EXPECT_EQ(sent[1].to, peer().device);
  EXPECT_TRUE(sent[1].store);
  auto receipt = peer().open(sent[1]);
  ASSERT_TRUE(receipt);
  EXPECT_EQ(receipt->type, AppMessageType::ChatReceipt);
  EXPECT_EQ(receipt->body, Value::object({{"read_ids", Value::array({mid})}}));

  auto shown = events_named("evt://message");
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(*shown[0].second.get_string("body"), "你好");
  EXPECT_EQ(*shown[0].second.get_string("account_id"), peer().account());
}

TEST_F(Inbound, AStampLaterThanTheArrivalIsKeptAsTheArrival) {
  struct Case {
    const char* name;
    std::uint64_t ts;
    bool clamped;
  } cases[] = {
      {"2^64 - 1", std::numeric_limits<std::uint64_t>::max(), true},
      {"a day ahead", ms_since_epoch(std::chrono::system_clock::now()) + 86400000, true},
      {"an hour ago", ms_since_epoch(std::chrono::system_clock::now()) - 3600000, false},
      {"zero", 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    forget_events();
    AppMessage m = new_app_message(AppMessageType::ChatText, Value::object({{"text", "t"}}));
    m.ts = c.ts;
    const std::uint64_t before = ms_since_epoch(std::chrono::system_clock::now());
    deliver(peer().frame(m, me_account()));
    const std::uint64_t after = ms_since_epoch(std::chrono::system_clock::now());
    std::optional<db::MessageRow> row;
    for (auto& r : conversation(peer().account()))
      if (r.mid == m.id) row = r;
    ASSERT_TRUE(row);
    if (c.clamped) {
      EXPECT_GE(row->ts, before);
      EXPECT_LE(row->ts, after);
    } else {
      EXPECT_EQ(row->ts, c.ts);
    }
    auto shown = events_named("evt://message");
    ASSERT_FALSE(shown.empty());
    EXPECT_EQ(shown.back().second.get_u64("ts"), row->ts) << "the page is shown what is stored";
  }
}

TEST_F(Inbound, ChatBodiesByType) {
  struct Case {
    AppMessageType type;
    Value body;
    std::string shown;
  } cases[] = {
      {AppMessageType::ChatText, Value::object({{"text", 5}}), ""},
      {AppMessageType::ChatImage, Value::object(), "[图片 类型消息，v0.2 支持]"},
      {AppMessageType::ChatVoice, Value::object(), "[语音 类型消息，v0.2 支持]"},
      {AppMessageType::ChatFile, Value::object(), "[文件 类型消息，v0.2 支持]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown);
    AppMessage m = new_app_message(c.type, c.body);
    deliver(peer().frame(m, me_account()));
    auto rows = conversation(peer().account());
    ASSERT_FALSE(rows.empty());
    EXPECT_EQ(rows.back().mid, m.id);
    EXPECT_EQ(rows.back().body, c.shown);
    auto sent = link_->take();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_TRUE(peer().open(sent[1]));
  }
}

// A message sent again (the node had dropped it, or the acknowledgement was lost) is
// acknowledged each time but stored and shown once.
TEST_F(Inbound, ARepeatedMessageIsAcknowledgedButStoredAndShownOnce) {
  AppMessage m = new_app_message(AppMessageType::ChatText, Value::object({{"text", "x"}}));
  deliver(peer().frame(m, me_account()));
  deliver(peer().frame(m, me_account()));
  EXPECT_EQ(conversation(peer().account()).size(), 1u);
  EXPECT_EQ(acks(link_->sent()).size(), 2u);
  EXPECT_EQ(events_named("evt://message").size(), 1u);
}

// The same frame delivered again (after a crash between the save and the ack, or a dropped
// connection) is acknowledged and changes nothing: one row, the session as it was. Chat frames
// under their message's id and other frames (found by their mid) alike.
TEST_F(Inbound, ARedeliveredFrameIsAcknowledgedAndChangesNothing) {
  auto session_text = [&] {
    std::lock_guard lock(app().unlocked_identity.mutex);
    return session_to_json(app().unlocked_identity.value->sessions.at(peer().account()));
  };
  AppMessage text = new_app_message(AppMessageType::ChatText, Value::object({{"text", "once"}}));
  Frame chat = peer().frame(text, me_account());
  chat.mid = text.id;
  AppMessage typing = new_app_message(AppMessageType::ChatTyping, Value::object());
  Frame other = peer().frame(typing, me_account());
  struct Case {
    const char* name;
    Frame frame;
  } cases[] = {{"chat text", chat}, {"typing notice", other}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    deliver(c.frame);
    link_->take();
    const std::string before = session_text();
    const std::size_t rows = conversation(peer().account()).size();
    forget_events();
    for (int again = 0; again < 2; ++again) {
      deliver(c.frame);
      auto sent = link_->take();
      ASSERT_EQ(sent.size(), 1u);
      EXPECT_EQ(sent[0].kind, FrameKind::Ack);
      EXPECT_EQ(*sent[0].payload->get_string("ref_mid"), c.frame.mid);
    }
    EXPECT_EQ(session_text(), before);
    EXPECT_EQ(conversation(peer().account()).size(), rows);
    EXPECT_TRUE(new_events().empty());
  }
  // Also after a restart.
  restart();
  deliver(chat);
  EXPECT_EQ(acks(link_->take()).size(), 1u);
  EXPECT_EQ(conversation(peer().account()).size(), 1u);
}

// A repeat is acknowledged as soon as what it repeats is on disk: at once when nothing waits
// to be saved, and with a save of its own when changes that nothing waited for are pending
// (here a typing notice's acknowledgement that rides the next save), never at the idle save.
TEST_F(Inbound, ARepeatIsAcknowledgedWithoutWaitingForTheIdleSave) {
  ctx().saver().set_idle_save(std::chrono::hours(1));
  AppMessage m = new_app_message(AppMessageType::ChatText, Value::object({{"text", "x"}}));
  Frame chat = peer().frame(m, me_account());
  chat.mid = m.id;
  deliver(chat);
  link_->take();
  auto acked = [&](const std::string& mid) {
    for (int i = 0; i < 2500; ++i) {
      for (const auto& f : acks(link_->sent()))
        if (f.payload->get_string("ref_mid") == mid) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
  };
  struct Case {
    const char* name;
    bool pending;
  } cases[] = {{"nothing waits", false}, {"a change waits for the idle save", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string typing_mid;
    if (c.pending) {
      Frame typing =
          peer().frame(new_app_message(AppMessageType::ChatTyping, Value::object()), me_account());
      typing_mid = typing.mid;
      handle_relay_frame(ctx(), typing);
    }
    handle_relay_frame(ctx(), chat);
    EXPECT_TRUE(acked(chat.mid));
    if (c.pending) {
      EXPECT_TRUE(acked(typing_mid)) << "rides the repeat's save";
    }
    link_->take();
  }
}

// An old initial envelope sent again under a new frame id cannot start the session anew: the
// conversation goes on in both directions.
TEST_F(Inbound, AReplayedInitialEnvelopeChangesNothing) {
  Frame first = peer().text("one", me_account());
  deliver(first);
  auto sent = link_->take();
  ASSERT_EQ(sent.size(), 2u);
  ASSERT_TRUE(peer().open(sent[1]));  // the receipt ends the peer's initial phase
  deliver(peer().text("two", me_account()));
  link_->take();
  std::string before;
  {
    std::lock_guard lock(app().unlocked_identity.mutex);
    before = session_to_json(app().unlocked_identity.value->sessions.at(peer().account()));
  }
  for (bool restarted : {false, true}) {
    SCOPED_TRACE(restarted ? "after a restart" : "at once");
    if (restarted) restart();
    Frame replay = first;
    replay.mid = new_mid();
    deliver(replay);
    EXPECT_TRUE(link_->take().empty());
    std::lock_guard lock(app().unlocked_identity.mutex);
    EXPECT_EQ(session_to_json(app().unlocked_identity.value->sessions.at(peer().account())), before);
  }
  std::string mid;
  deliver(peer().text("three", me_account(), &mid));
  EXPECT_TRUE(stored(mid));
  auto receipt = link_->take();
  ASSERT_EQ(receipt.size(), 2u);
  EXPECT_TRUE(peer().open(receipt[1]));
}

// One more person, told apart by a number (more people than identity_of's 256).
Peer person_numbered(const Identity& them, std::uint32_t n) {
  Key32 seed;
  seed.fill(0xA5);
  seed[0] = static_cast<std::uint8_t>(n);
  seed[1] = static_cast<std::uint8_t>(n >> 8);
  Peer p{identity_from_seed(seed).value(), {}, key_fingerprint_hex(seed)};
  p.session = initiate_session(p.id, prekey_bundle_from_reply(bundle_reply(them, 2000 + n)).value())
                  .value();
  return p;
}

std::string header_of(const Frame& f) {
  auto env = envelope_from_msg_payload(f.payload).value();
  const InitialHeader* h = envelope_initial_header(env);
  return base64_encode(h->ik.data(), h->ik.size()) + ":" +
         base64_encode(h->ek.data(), h->ek.size());
}

// A contact's first envelope, sent again under a new frame mid, is refused however many
// sessions other people start meanwhile: the accepted headers are kept per account.
TEST_F(Inbound, OtherPeoplesSessionsDoNotPushOutAContactsAcceptedHeader) {
  Frame first = peer().text("one", me_account());
  deliver(first);
  auto sent = link_->take();
  ASSERT_EQ(sent.size(), 2u);
  ASSERT_TRUE(peer().open(sent[1]));
  std::vector<Peer> others;
  for (std::uint32_t n = 0; n < db::kAcceptedHeadersMax + 1; ++n) {
    others.push_back(person_numbered(me(), n));
    add_contact_row(others.back().account());
    handle_relay_frame(ctx(), others.back().text("hi", me_account()));
  }
  settle();
  EXPECT_EQ(acks(link_->take()).size(), others.size());

  std::string before;
  {
    std::lock_guard lock(app().unlocked_identity.mutex);
    before = session_to_json(app().unlocked_identity.value->sessions.at(peer().account()));
  }
  Frame replay = first;
  replay.mid = new_mid();
  deliver(replay);
  EXPECT_TRUE(link_->take().empty());
  {
    std::lock_guard lock(app().unlocked_identity.mutex);
    EXPECT_EQ(session_to_json(app().unlocked_identity.value->sessions.at(peer().account())),
              before);
  }
  std::string mid;
  deliver(peer().text("two", me_account(), &mid));
  EXPECT_TRUE(stored(mid));
}

// Both add each other and write at once; the side with the lower account id keeps its own
// session and opens the other's first envelope through a fresh one. That header is recorded
// too: once the conversation has settled, a replay of it under a new mid changes nothing.
TEST_F(Inbound, BothStartedHeadersAreRecordedToo) {
  std::uint8_t fill = 20;
  while (short_key_code(identity_of(fill).ik()) < me_account()) ++fill;
  Peer dana = Peer::starting_with(me(), fill);
  add_contact_row(dana.account());
  {
    std::lock_guard lock(app().unlocked_identity.mutex);
    UnlockedIdentity& u = *app().unlocked_identity.value;
    u.sessions[dana.account()] =
        initiate_session(u.identity, prekey_bundle_from_reply(bundle_reply(dana.id, 3000)).value())
            .value();
  }
  Frame first = dana.text("one", me_account());
  deliver(first);
  auto sent = link_->take();
  ASSERT_EQ(sent.size(), 2u);
  // Until she hears from me, Dana goes on writing on her own session, under the header just
  // recorded: those texts open too, and my session stays the one kept.
  std::string more;
  deliver(dana.text("one more", me_account(), &more));
  EXPECT_TRUE(stored(more));
  ASSERT_EQ(acks(link_->take()).size(), 1u);
  {
    std::lock_guard lock(app().unlocked_identity.mutex);
    EXPECT_TRUE(app().unlocked_identity.value->sessions.at(dana.account()).pending_initial);
  }
  // Dana takes the session of the lower account id, and answers on it.
  auto env = envelope_from_msg_payload(sent[1].payload).value();
  dana.session = accept_session(dana.id, env).value();
  ASSERT_TRUE(ratchet_decrypt(dana.session, env));
  std::string mid;
  deliver(dana.text("two", me_account(), &mid));
  ASSERT_TRUE(stored(mid));
  link_->take();

  std::string before;
  {
    std::lock_guard lock(app().unlocked_identity.mutex);
    before = session_to_json(app().unlocked_identity.value->sessions.at(dana.account()));
  }
  Frame replay = first;
  replay.mid = new_mid();
  deliver(replay);
  EXPECT_TRUE(link_->take().empty());
  {
    std::lock_guard lock(app().unlocked_identity.mutex);
    EXPECT_EQ(session_to_json(app().unlocked_identity.value->sessions.at(dana.account())), before);
  }
  deliver(dana.text("three", me_account(), &mid));
  EXPECT_TRUE(stored(mid));
  auto receipt = link_->take();
  ASSERT_EQ(receipt.size(), 2u);
  EXPECT_TRUE(dana.open(receipt[1]));
}

// A connection whose key requests wait until the test lets them go.
class HeldRequests : public FakeLink {
 public:
  boost::asio::awaitable<Result<Frame, std::string>> request(
      Frame frame, std::vector<FrameKind> kinds) override {
    ++held_;
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    while (!released_) {
      timer.expires_after(std::chrono::milliseconds(1));
      (void)co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    }
    co_return co_await FakeLink::request(std::move(frame), std::move(kinds));
  }
  int held() const { return held_; }
  void release() { released_ = true; }

 private:
  std::atomic<int> held_{0};
  std::atomic<bool> released_{false};
};

// Someone's first envelope waits for the check of its key; the user adds them meanwhile, and
// the node replays that envelope under a new mid. The replay waits behind the first, which
// is opened and acknowledged; the replay changes nothing.
TEST_F(Inbound, NoFrameOvertakesAFirstEnvelopeThatWaitsForItsCheck) {
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    auto held = std::make_shared<HeldRequests>();
    ctx().link_source().set([held] { return NodeLinkPtr(held); });
    Peer erin = person_numbered(me(), 500 + round);
    Frame reply = new_frame(FrameKind::KeypkgGet);
    reply.payload = bundle_reply(erin.id, 11);
    held->script(reply);

    std::string mid;
    Frame first = erin.text("first", me_account(), &mid);
    handle_relay_frame(ctx(), first);
    for (int i = 0; i < 1000 && held->held() == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_EQ(held->held(), 1);
    add_contact_row(erin.account());
    Frame replay = first;
    replay.mid = new_mid();
    handle_relay_frame(ctx(), replay);
    held->release();
    for (int i = 0; i < 1000 && acks(held->sent()).empty(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    settle();
    auto sent = acks(held->take());
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(*sent[0].payload->get_string("ref_mid"), first.mid);
    EXPECT_TRUE(stored(mid));
    connected(true);
  }
}

// Lists that an older store kept in kv rows are moved into their tables when it opens: a
// frame handled before is still acknowledged as a repeat, a header accepted before still
// refused.
TEST_F(Inbound, HandledMidsAndAcceptedHeadersOfAnOlderStoreAreKept) {
  Frame first = peer().text("one", me_account());
  deliver(first);
  ASSERT_TRUE(peer().open(link_->take().at(1)));
  Frame typing =
      peer().frame(new_app_message(AppMessageType::ChatTyping, Value::object()), me_account());
  auto put = [&](const char* key, const std::string& text) {
    ASSERT_TRUE(db::kv_put(*app().db.value, key,
                           std::span<const std::uint8_t>(
                               reinterpret_cast<const std::uint8_t*>(text.data()), text.size()))
                    .ok());
  };
  {
    auto change = ctx().change_store();
    ASSERT_TRUE(
        change.db().connection.exec("DELETE FROM handled_frames; DELETE FROM accepted_headers").ok());
    put("handled_mids", "older-mid\n" + typing.mid);
    put("accepted_initials", "bm90IGEga2V5:eA==\n" + header_of(first));
  }
  settle();
  restart();
  {
    std::lock_guard lock(app().db.mutex);
    EXPECT_FALSE(db::kv_get(app().db.value->connection, "handled_mids"));
    EXPECT_FALSE(db::kv_get(app().db.value->connection, "accepted_initials"));
  }
  forget_events();
  deliver(typing);
  auto sent = link_->take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(*sent[0].payload->get_string("ref_mid"), typing.mid);
  EXPECT_TRUE(new_events().empty()) << "a repeat is not shown again";
  Frame replay = first;
  replay.mid = new_mid();
  deliver(replay);
  EXPECT_TRUE(link_->take().empty());
  std::string mid;
  deliver(peer().text("two", me_account(), &mid));
  EXPECT_TRUE(stored(mid));
}

// A repeat is found by the frame's record, whatever its kind and whatever came in between:
// more frames than any account keeps records of, from someone else (a flood of strangers
// writes like this) or, for a stored text, from the sender itself.
TEST_F(Inbound, ARepeatIsFoundByItsRecordAfterManyOtherFrames) {
  Peer other = Peer::starting_with(me(), 2);
  add_contact_row(other.account());
  deliver(peer().text("start", me_account()));
  deliver(other.text("start", me_account()));
  link_->take();
  auto typing_of = [&](Peer& p) {
    return p.frame(new_app_message(AppMessageType::ChatTyping, Value::object()), me_account());
  };
  // As senders do: a text's frame goes under the text's id.
  auto under_own_id = [&](const char* body) {
    AppMessage m = new_app_message(AppMessageType::ChatText, Value::object({{"text", body}}));
    Frame f = peer().frame(m, me_account());
    f.mid = m.id;
    return f;
  };
  struct Case {
    const char* name;
    Frame frame;
    Peer* noisy;  // who sends the frames in between
  } cases[] = {
      {"a text under its own id", under_own_id("a"), &other},
      {"a text under another mid", peer().text("b", me_account()), &other},
      {"a typing notice", typing_of(peer()), &other},
      {"a text after as many frames of its sender", under_own_id("c"), &peer()},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    deliver(c.frame);
    ASSERT_EQ(acks(link_->take()).size(), 1u);
    for (int i = 0; i < db::kHandledMidsMax + 8; ++i) handle_relay_frame(ctx(), typing_of(*c.noisy));
    settle();
    link_->take();
    const std::size_t rows = conversation(peer().account()).size();
    forget_events();
    deliver(c.frame);
    auto sent = link_->take();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].kind, FrameKind::Ack);
    EXPECT_EQ(*sent[0].payload->get_string("ref_mid"), c.frame.mid);
    EXPECT_TRUE(new_events().empty());
    EXPECT_EQ(conversation(peer().account()).size(), rows);
  }
}

// A text's record outlives the window of recent ones only while its message is stored: when
// the conversation is cleared or the contact deleted, those records go with the messages.
TEST_F(Inbound, ClearingAConversationDropsTheRecordsOnlyItsMessagesKept) {
  auto records = [&] {
    std::lock_guard lock(app().db.mutex);
    auto st = app().db.value->connection.prepare(
        "SELECT count(*) FROM handled_frames WHERE account_id=?1").value();
    EXPECT_TRUE(st.bind_text(1, peer().account()).ok());
    EXPECT_EQ(st.step().value(), sqlite::Step::Row);
    return st.column_int64(0).value();
  };
  for (const char* command : {"clear_messages", "delete_contact"}) {
    SCOPED_TRACE(command);
    add_contact_row(peer().account());
    for (int i = 0; i < db::kHandledMidsMax + 10; ++i) {
      AppMessage m = new_app_message(AppMessageType::ChatText, Value::object({{"text", "t"}}));
      Frame f = peer().frame(m, me_account());
      f.mid = m.id;
      handle_relay_frame(ctx(), std::move(f));
    }
    settle();
    link_->take();
    ASSERT_GT(records(), db::kHandledMidsMax);
    ASSERT_TRUE(call(command, Value::object({{"accountId", peer().account()}})).ok());
    EXPECT_EQ(records(), db::kHandledMidsMax);
  }
}

// An older store knew a text's repeat by its stored row and other frames by a table of mids:
// once it opens, both are records of handled frames, and the table is gone.
TEST_F(Inbound, AnOlderStoresHandledFramesAreKept) {
  AppMessage m = new_app_message(AppMessageType::ChatText, Value::object({{"text", "old"}}));
  Frame chat = peer().frame(m, me_account());
  chat.mid = m.id;
  deliver(chat);
  Frame typing =
      peer().frame(new_app_message(AppMessageType::ChatTyping, Value::object()), me_account());
  deliver(typing);
  {
    auto change = ctx().change_store();
    const std::string sql =
        "DELETE FROM handled_frames;"
        "CREATE TABLE handled_mids(mid TEXT PRIMARY KEY, seq INTEGER NOT NULL);"
        "INSERT INTO handled_mids VALUES('" + typing.mid + "', 1);";
    ASSERT_TRUE(change.db().connection.exec(sql.c_str()).ok());
  }
  settle();
  restart();
  {
    std::lock_guard lock(app().db.mutex);
    auto st = app().db.value->connection.prepare(
        "SELECT 1 FROM sqlite_master WHERE name='handled_mids'");
    ASSERT_TRUE(st.ok());
    EXPECT_EQ(st->step().value(), sqlite::Step::Done);
  }
  link_->take();
  forget_events();
  for (const Frame& f : {chat, typing}) {
    deliver(f);
    auto sent = link_->take();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(*sent[0].payload->get_string("ref_mid"), f.mid);
  }
  EXPECT_TRUE(new_events().empty());
  EXPECT_EQ(conversation(peer().account()).size(), 1u);
  std::string mid;
  deliver(peer().text("new", me_account(), &mid));
  EXPECT_TRUE(stored(mid));
}

// Handled frames keep the newest 512 of each account, and beyond them those of its incoming
// messages still stored; accepted headers the newest 256 of each account.
TEST_F(Inbound, HandledMidsAndAcceptedHeadersKeepTheirBounds) {
  std::lock_guard lock(app().db.mutex);
  db::Db& db = *app().db.value;
  const std::string a = "AAAA-AAAA", b = "BBBB-BBBB";
  ASSERT_TRUE(db::insert_message(db, {"m2", "in", "kept", "delivered", 1}, a,
                                 app().unlocked_identity.value->db_key.span())
                  .ok());
  ASSERT_TRUE(db::note_handled_frame(db, b, "b0").ok());
  for (int i = 0; i <= db::kHandledMidsMax + 2; ++i)
    ASSERT_TRUE(db::note_handled_frame(db, a, "m" + std::to_string(i)).ok());
  EXPECT_FALSE(db::frame_handled(db, a, "m0").value());
  EXPECT_FALSE(db::frame_handled(db, a, "m1").value());
  EXPECT_TRUE(db::frame_handled(db, a, "m2").value()) << "its message is stored";
  EXPECT_TRUE(db::frame_handled(db, a, "m3").value());
  EXPECT_TRUE(db::frame_handled(db, a, "m" + std::to_string(db::kHandledMidsMax + 2)).value());
  EXPECT_TRUE(db::frame_handled(db, b, "b0").value()) << "another account's stay";
  EXPECT_FALSE(db::frame_handled(db, b, "m3").value()) << "one account's do not name another's";
  ASSERT_TRUE(db::note_handled_frame(db, a, "m3").ok());  // noted again: stays where it was

  for (int i = 0; i <= db::kAcceptedHeadersMax; ++i) {
    ASSERT_TRUE(db::note_accepted_header(db, "AAAA-AAAA", "h" + std::to_string(i)).ok());
    ASSERT_TRUE(db::note_accepted_header(db, "BBBB-BBBB", "h" + std::to_string(i)).ok());
  }
  ASSERT_TRUE(db::note_accepted_header(db, "CCCC-CCCC", "h0").ok());
  EXPECT_FALSE(db::header_accepted(db, "AAAA-AAAA", "h0").value());
  EXPECT_TRUE(db::header_accepted(db, "AAAA-AAAA", "h1").value());
  EXPECT_TRUE(db::header_accepted(db, "CCCC-CCCC", "h0").value());
  EXPECT_FALSE(db::header_accepted(db, "CCCC-CCCC", "h1").value());
}

// Invalid UTF-8 in an opened message becomes U+FFFD; the message is kept and acknowledged.
TEST_F(Inbound, InvalidUtf8BecomesTheReplacementCharacter) {
  AppMessage m = new_app_message(AppMessageType::ChatText, Value::object({{"text", "aXb"}}));
  std::string plain = serialize_app_message(m).value();
  plain.replace(plain.find("aXb"), 3, "a\xFF\xC0" "b");
  auto env = ratchet_encrypt(peer().session, crypto::ByteView(reinterpret_cast<const std::uint8_t*>(plain.data()),
                                                              plain.size()))
                 .value();
  Frame f = frame_with_route(new_frame(FrameKind::Msg), peer().device, "acct:" + me_account());
  f.payload = envelope_to_msg_payload(env);
  deliver(f);
  EXPECT_EQ(acks(link_->take()).size(), 1u);
  ASSERT_TRUE(stored(m.id));
  EXPECT_EQ(conversation(peer().account()).at(0).body, "a\uFFFD\uFFFDb");
}

// Message ids are looked up per conversation: one contact's id does not hide another's
// message of the same id.
TEST_F(Inbound, TheSameMessageIdInTwoConversations) {
  Peer other = Peer::starting_with(me(), 2);
  add_contact_row(other.account());
  AppMessage m = new_app_message(AppMessageType::ChatText, Value::object({{"text", "first"}}));
  deliver(peer().frame(m, me_account()));
  m.body = Value::object({{"text", "second"}});
  deliver(other.frame(m, me_account()));
  EXPECT_EQ(events_named("evt://message").size(), 2u);
  ASSERT_EQ(conversation(peer().account()).size(), 1u);
  ASSERT_EQ(conversation(other.account()).size(), 1u);
  EXPECT_EQ(conversation(other.account())[0].body, "second");
}

TEST_F(Inbound, ReceiptsMarkOnlyOwnMessagesToTheSenderAndNeverMoveStatesBack) {
  Peer other = Peer::starting_with(me(), 2);
  add_contact_row(other.account());
  store_out(peer().account(), "a", "delivered");
  store_out(peer().account(), "b", "sent");
  store_out(other.account(), "c", "delivered");  // another conversation
  store_out(peer().account(), "r", "retracted");
  deliver(peer().text("in", me_account()));  // an incoming message of the sender
  std::string incoming = conversation(peer().account()).back().mid;
  link_->take();
  forget_events();

  AppMessage receipt = new_app_message(
      AppMessageType::ChatReceipt, Value::object({{"read_ids", Value::array({"a", 7, "c", incoming, "r", "b"})}}));
  deliver(peer().frame(receipt, me_account()));
  EXPECT_EQ(stored("a")->state, "read");
  EXPECT_EQ(stored("b")->state, "read");
  EXPECT_EQ(stored("c")->state, "delivered");
  EXPECT_EQ(stored("r")->state, "retracted");
  EXPECT_EQ(stored(incoming)->state, "delivered");
  auto ev = new_events();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0].second, Value::object({{"mid", "a"}, {"state", "read"}}));
  EXPECT_EQ(ev[1].second, Value::object({{"mid", "b"}, {"state", "read"}}));
  EXPECT_EQ(acks(link_->take()).size(), 1u);

  // A late "delivered" from the node neither moves "read" back nor is shown.
  forget_events();
  AckPayload late{"a", AckStatus::Delivered, {}, {}, false};
  deliver(frame_of(FrameKind::Ack, ack_payload_to_json(late)));
  EXPECT_EQ(stored("a")->state, "read");
  EXPECT_TRUE(new_events().empty());
}

TEST_F(Inbound, EditsAndRetractionsApplyOnlyToTheSendersOwnMessages) {
  std::string theirs;
  deliver(peer().text("first", me_account(), &theirs));
  store_out(peer().account(), "mine", "delivered", "my text");
  link_->take();

  struct Case {
    const char* name;
    AppMessageType type;
    Value body;
    const char* mid;
    std::string body_after;
    std::string state_after;
    bool event;
    bool acked;
  } cases[] = {
      {"edit", AppMessageType::ChatEdit, Value::object({{"ref_id", theirs}, {"text", "second"}}),
       theirs.c_str(), "second", "delivered", true, true},
      {"edit without ref_id", AppMessageType::ChatEdit, Value::object({{"text", "x"}}),
       theirs.c_str(), "second", "delivered", false, false},
      {"retract of my own", AppMessageType::ChatRetract, Value::object({{"ref_id", "mine"}}), "mine",
       "my text", "delivered", false, true},
      {"retract", AppMessageType::ChatRetract, Value::object({{"ref_id", theirs}}), theirs.c_str(),
       "[已撤回]", "retracted", true, true},
      {"edit after retraction", AppMessageType::ChatEdit,
       Value::object({{"ref_id", theirs}, {"text", "back"}}), theirs.c_str(), "[已撤回]",
       "retracted", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    forget_events();
    deliver(peer().frame(new_app_message(c.type, c.body), me_account()));
    std::string body;
    for (auto& r : conversation(peer().account()))
      if (r.mid == c.mid) body = r.body;
    EXPECT_EQ(body, c.body_after);
    EXPECT_EQ(stored(c.mid)->state, c.state_after);
    auto ev = new_events();
    EXPECT_EQ(ev.size(), c.event ? 1u : 0u);
    if (c.event && !ev.empty()) {
      const bool retracted = c.type == AppMessageType::ChatRetract;
      EXPECT_EQ(ev[0].second, Value::object({{"account_id", peer().account()},
                                             {"mid", c.mid},
                                             {"body", c.body_after},
                                             {"edited", !retracted},
                                             {"retracted", retracted}}));
    }
    EXPECT_EQ(acks(link_->take()).size(), c.acked ? 1u : 0u);
  }
}

TEST_F(Inbound, TypingAndProfile) {
  const std::string forty(40, 'n');
  struct Case {
    AppMessageType type;
    Value body;
    std::string event;
    Value payload;
    std::string peer_nickname;
  } cases[] = {
      {AppMessageType::ChatTyping, Value::object(), "evt://typing",
       Value::object({{"account_id", peer().account()}}), ""},
      {AppMessageType::SysProfile, Value::object({{"nickname", forty}}), "evt://profile",
       Value::object({{"account_id", peer().account()}, {"peer_nickname", forty.substr(0, 30)}}),
       forty.substr(0, 30)},
      {AppMessageType::SysProfile, Value::object({{"nickname", ""}}), "evt://profile",
       Value::object({{"account_id", peer().account()}, {"peer_nickname", ""}}),
       forty.substr(0, 30)},
      // A name that would read "system ADMIN" is kept without its override.
      {AppMessageType::SysProfile, Value::object({{"nickname", "\u202eNIMDA metsys"}}),
       "evt://profile",
       Value::object({{"account_id", peer().account()}, {"peer_nickname", "NIMDA metsys"}}),
       "NIMDA metsys"},
      // Spaces, an ideographic space and a zero-width space are no name: nothing is stored.
      {AppMessageType::SysProfile, Value::object({{"nickname", " \u3000\u200b "}}),
       "evt://profile", Value::object({{"account_id", peer().account()}, {"peer_nickname", ""}}),
       "NIMDA metsys"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.event);
    forget_events();
    deliver(peer().frame(new_app_message(c.type, c.body), me_account()));
    auto ev = new_events();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].first, c.event);
    EXPECT_EQ(ev[0].second, c.payload);
    EXPECT_EQ(acks(link_->take()).size(), 1u);
    auto chat = call("open_chat", Value::object({{"accountId", peer().account()}}));
    ASSERT_TRUE(chat.ok());
    EXPECT_EQ(*chat->get_string("peer_nickname"), c.peer_nickname);
  }
}

TEST_F(Inbound, FramesThatCannotBeUsedAreDroppedSilently) {
  // A regular envelope from a device that no message of the contact has come from.
  deliver(peer().text("first", me_account()));
  auto sent = link_->take();
  ASSERT_TRUE(peer().open(sent[1]));  // the receipt answers the peer: its next envelope is regular
  std::string mid;
  Frame regular = peer().text("from elsewhere", me_account(), &mid);
  regular.from = std::string(64, 'f');

  Frame no_payload = new_frame(FrameKind::Msg);
  Frame not_base64 = frame_of(FrameKind::Msg, Value("%%%"));
  Frame number = frame_of(FrameKind::Msg, Value(5));
  for (Frame* f : {&regular, &no_payload, &not_base64, &number}) deliver(*f);
  for (const char* kind : {"hello", "ping", "pong", "keypkg.put"})
    deliver(frame_of(*frame_kind_from_name(kind), Value::object()));
  EXPECT_FALSE(stored(mid));
  EXPECT_TRUE(link_->sent().empty());
  EXPECT_EQ(events_named("evt://message").size(), 1u);
}

TEST_F(Inbound, WithoutAConnectionATextIsStoredAndShownAndNothingIsSent) {
  connected(false);
  std::string mid;
  deliver(peer().text("offline", me_account(), &mid));
  EXPECT_TRUE(stored(mid));
  EXPECT_EQ(events_named("evt://message").size(), 1u);
  EXPECT_TRUE(link_->sent().empty());
}

TEST_F(Inbound, NodeAcksAndErrorsMoveOwnMessagesForwardOnly) {
  struct Case {
    const char* name;
    FrameKind kind;
    Value payload;
    std::string before;
    std::string after;
    std::optional<std::string> shown;
  } cases[] = {
      {"delivered", FrameKind::Ack, Value::object({{"ref_mid", "m"}, {"status", "delivered"}}),
       "sent", "delivered", "delivered"},
      {"ack as a list", FrameKind::Ack, Value::array({"m", "delivered"}), "sent", "delivered",
       "delivered"},
      {"stored ack", FrameKind::Ack, Value::object({{"ref_mid", "m"}, {"status", "stored"}}),
       "sent", "sent", std::nullopt},
      {"expired ack", FrameKind::Ack, Value::object({{"ref_mid", "m"}, {"status", "expired"}}),
       "sent", "sent", std::nullopt},
      {"offline", FrameKind::Err, Value::object({{"ref_mid", "m"}, {"code", "E_OFFLINE"}}),
       "sent", "queued", "queued"},
      {"stored", FrameKind::Err, Value::object({{"ref_mid", "m"}, {"code", "E_STORED"}}), "sent",
       "stored", "stored"},
      {"quota", FrameKind::Err, Value::object({{"ref_mid", "m"}, {"code", "E_QUOTA"}}), "sent",
       "sent", std::nullopt},
      {"ref_mid a number", FrameKind::Err, Value::object({{"ref_mid", 5}, {"code", "E_OFFLINE"}}),
       "sent", "sent", std::nullopt},
      {"offline after delivered", FrameKind::Err,
       Value::object({{"ref_mid", "m"}, {"code", "E_OFFLINE"}}), "delivered", "delivered",
       std::nullopt},
      {"delivered after retraction", FrameKind::Ack,
       Value::object({{"ref_mid", "m"}, {"status", "delivered"}}), "retracted", "retracted",
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!stored("m")) store_out(peer().account(), "m", c.before);
    {
      std::lock_guard lock(app().db.mutex);
      ASSERT_TRUE(db::update_message_state(*app().db.value, "m", c.before).ok());
    }
    forget_events();
    deliver(frame_of(c.kind, c.payload));
    EXPECT_EQ(stored("m")->state, c.after);
    auto ev = new_events();
    ASSERT_EQ(ev.size(), c.shown ? 1u : 0u);
    if (c.shown) {
      EXPECT_EQ(ev[0].second, Value::object({{"mid", "m"}, {"state", *c.shown}}));
    }
  }
  // Without a store the event still tells the page.
  restart();
  {
    std::lock_guard lock(app().db.mutex);
    app().db.value.reset();
  }
  forget_events();
  deliver(frame_of(FrameKind::Ack, Value::object({{"ref_mid", "x"}, {"status", "delivered"}})));
  ASSERT_EQ(new_events().size(), 1u);
}

TEST_F(Inbound, Presence) {
  {
    std::lock_guard lock(app().unlocked_identity.mutex);
    app().unlocked_identity.value->device_accounts = {{"D1", "AAAA-AAAA"}, {"D2", "BBBB-BBBB"}};
  }
  struct Case {
    const char* name;
    std::optional<Value> payload;
    std::optional<Value> shown;
  } cases[] = {
      {"snapshot",
       Value::object({{"snapshot", Value::array({Value::object({{"device_id", "D1"}, {"online", true}}),
                                                 Value::object({{"device_id", "D9"}, {"online", true}}),
                                                 Value::object({{"device_id", "D2"}, {"online", "yes"}})})}}),
       Value::object({{"snapshot_accounts",
                       Value::array({Value::object({{"account_id", "AAAA-AAAA"}, {"online", true}})})},
                      {"opk_low", nullptr}})},
      {"unknown device", Value::object({{"device_id", "D9"}, {"online", true}}),
       Value::object({{"account_id", nullptr}, {"online", true}})},
      {"known device", Value::object({{"device_id", "D2"}, {"online", true}}),
       Value::object({{"account_id", "BBBB-BBBB"}, {"online", true}})},
      {"account", Value::object({{"account_id", "CCCC-CCCC"}, {"online", "yes"}}),
       Value::object({{"account_id", "CCCC-CCCC"}, {"online", false}})},
      {"a list", Value::array({1}), Value::object({{"account_id", nullptr}, {"online", false}})},
      {"a number", Value(3), Value::object({{"account_id", nullptr}, {"online", false}})},
      {"no payload", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    forget_events();
    deliver(frame_of(FrameKind::PresencePub, c.payload));
    auto ev = new_events();
    ASSERT_EQ(ev.size(), c.shown ? 1u : 0u);
    if (c.shown) {
      EXPECT_EQ(ev[0].first, "evt://presence");
      EXPECT_EQ(ev[0].second, *c.shown);
    }
  }
  EXPECT_TRUE(link_->sent().empty());
}

// A contact who restarts on a new device, re-adds us or adds us at the same time starts a new
// session with an "initial" envelope that the old session cannot open.
TEST_F(Inbound, ANewSessionFromTheSamePersonReplacesTheOldOne) {
  deliver(peer().text("one", me_account()));
  Peer again = Peer::starting_with(me(), 1, 1001);  // same identity, a new session
  std::string mid;
  deliver(again.text("two", me_account(), &mid));
  ASSERT_TRUE(stored(mid));
  auto sent = link_->take();
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_TRUE(again.open(sent[3]));  // the receipt is sealed with the new session
}

// The account id comes from the envelope's `ik`, which anyone can copy; a contact's `ikdh` is
// pinned by add_contact, and an envelope with another one is dropped.
TEST_F(Inbound, SomeoneElseWritingUnderAnAccountIsRefused) {
  {
    auto change = ctx().change_store();
    ASSERT_TRUE(pin_ikdh(change, peer().account(), peer().id.ikdh()));
  }
  deliver(peer().text("real", me_account()));
  link_->take();

  Identity impostor = identity_of(9);
  impostor.signing_key.public_key = peer().id.ik();  // claims the peer's account
  Peer fake{std::move(impostor), {}, std::string(64, 'e')};
  fake.session =
      initiate_session(fake.id, prekey_bundle_from_reply(bundle_reply(me(), 1002)).value()).value();
  std::string mid;
  deliver(fake.text("it is me, really", me_account(), &mid));
  EXPECT_FALSE(stored(mid));
  EXPECT_TRUE(link_->sent().empty());
  EXPECT_EQ(events_named("evt://message").size(), 1u);

  // The pin outlives a restart.
  restart();
  deliver(fake.text("again", me_account(), &mid));
  EXPECT_FALSE(stored(mid));
}

// Someone who is not a contact is checked against its bundle on the node, once per account,
// before its first initial envelope opens; its later frames wait behind the check in order.
// An impostor writing under that account with its own `ikdh` is refused; the owner is not
// locked out, and can be added and talked to.
TEST_F(Inbound, AStrangerIsCheckedAgainstTheNodesBundle) {
  Peer carol = Peer::starting_with(me(), 3);
  Identity impostor_id = identity_of(9);
  impostor_id.signing_key.public_key = carol.id.ik();
  Peer impostor{std::move(impostor_id), {}, std::string(64, 'e')};
  impostor.session =
      initiate_session(impostor.id, prekey_bundle_from_reply(bundle_reply(me(), 1003)).value())
          .value();
  auto carols_bundle = [&] {
    Frame reply = new_frame(FrameKind::KeypkgGet);
    reply.payload = bundle_reply(carol.id, 7);
    return reply;
  };
  auto wait_for = [&](std::size_t frames) {
    for (int i = 0; i < 500 && link_->sent().size() < frames; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    settle();
  };

  struct Case {
    const char* name;
    Peer* sender;
    bool accepted;
  } cases[] = {{"impostor", &impostor, false}, {"owner", &carol, true}};
  link_->script(carols_bundle());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string first, second;
    Frame a = c.sender->text("first", me_account(), &first);
    Frame b = c.sender->text("second", me_account(), &second);
    handle_relay_frame(ctx(), a);
    handle_relay_frame(ctx(), b);
    wait_for(c.accepted ? 4 : 0);
    EXPECT_EQ(static_cast<bool>(stored(first)), c.accepted);
    EXPECT_EQ(static_cast<bool>(stored(second)), c.accepted);
    auto sent = link_->take();
    EXPECT_EQ(acks(sent).size(), c.accepted ? 2u : 0u);
    if (c.accepted) {
      ASSERT_EQ(conversation(carol.account()).size(), 2u);
      EXPECT_EQ(conversation(carol.account())[0].body, "first");
    }
  }
  EXPECT_EQ(link_->requests().size(), 1u) << "one keypkg.get for the account";

  // The owner, added by the user, is pinned from add_contact's bundle and keeps talking.
  Frame reply = new_frame(FrameKind::KeypkgGet);
  reply.payload = bundle_reply(carol.id, 8);
  link_->script(reply);
  auto added = call("add_contact", Value::object({{"accountId", carol.account()}, {"nickname", "carol"}}));
  ASSERT_TRUE(added.ok()) << added.error();
  {
    std::lock_guard lock(app().db.mutex);
    EXPECT_EQ(pinned_ikdh(*app().db.value, carol.account()), carol.id.ikdh());
  }
}

// Someone who is not a contact keeps at most a bounded number of stored messages; the oldest
// go first.
TEST_F(Inbound, AStrangersStoredMessagesAreBounded) {
  Peer erin = Peer::starting_with(me(), 5);
  Frame reply = new_frame(FrameKind::KeypkgGet);
  reply.payload = bundle_reply(erin.id, 11);
  link_->script(reply);
  std::vector<std::string> mids(60);
  for (auto& mid : mids) handle_relay_frame(ctx(), erin.text("hi", me_account(), &mid));
  for (int i = 0; i < 500 && acks(link_->sent()).size() < mids.size(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  settle();
  EXPECT_EQ(acks(link_->sent()).size(), mids.size());
  auto kept = conversation(erin.account());
  ASSERT_EQ(kept.size(), 50u);
  EXPECT_EQ(kept.front().mid, mids[10]);
  EXPECT_EQ(kept.back().mid, mids.back());
}

// A hostile node's bundle pins the wrong key; adding the contact again (on an honest node)
// replaces the pin, and delete_contact removes it.
TEST_F(Inbound, AddContactReplacesThePinAndDeleteRemovesIt) {
  Peer dana = Peer::starting_with(me(), 4);
  Identity hostile = identity_of(10);
  json::Value forged = bundle_reply(dana.id, 9);
  forged.set("ikdh", base64_encode(hostile.ikdh().data(), 32));
  auto add = [&](json::Value bundle) {
    Frame reply = new_frame(FrameKind::KeypkgGet);
    reply.payload = std::move(bundle);
    link_->script(reply);
    return call("add_contact", Value::object({{"accountId", dana.account()}, {"nickname", "dana"}}));
  };
  auto pin = [&] {
    std::lock_guard lock(app().db.mutex);
    return pinned_ikdh(*app().db.value, dana.account());
  };
  auto forged_add = add(forged);
  ASSERT_TRUE(forged_add.ok()) << forged_add.error();
  EXPECT_EQ(pin(), hostile.ikdh());
  std::string mid;
  deliver(dana.text("locked out?", me_account(), &mid));
  EXPECT_FALSE(stored(mid));

  auto again = add(bundle_reply(dana.id, 10));
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ(pin(), dana.id.ikdh());
  deliver(dana.text("here I am", me_account(), &mid));
  EXPECT_TRUE(stored(mid));

  ASSERT_TRUE(call("delete_contact", Value::object({{"accountId", dana.account()}})).ok());
  EXPECT_FALSE(pin());
}

// The sender's device is kept in the contact's row, so that its regular envelopes still open
// after a restart.
TEST_F(Inbound, TheSendersDeviceIsStoredAndRegularEnvelopesOpenAfterARestart) {
  deliver(peer().text("first", me_account()));
  auto sent = link_->take();
  ASSERT_TRUE(peer().open(sent[1]));
  restart();
  std::string mid;
  deliver(peer().text("regular now", me_account(), &mid));
  EXPECT_TRUE(stored(mid));
  auto contacts = call("list_contacts").value();
  EXPECT_EQ(contacts.as_array()->at(0), Value::object({{"account_id", peer().account()},
                                                       {"nickname", peer().account()},
                                                       {"peer_nickname", ""},
                                                       {"device_known", true},
                                                       {"last_body", "regular now"},
                                                       {"last_ts", conversation(peer().account()).back().ts}}));
}

TEST_F(Inbound, PrekeyTopUpAtItsBounds) {
  constexpr std::uint32_t max = std::numeric_limits<std::uint32_t>::max();
  struct Case {
    const char* name;
    std::uint32_t next;
    bool connected;
    std::optional<std::uint32_t> first;  // none: nothing published
    std::uint32_t after;
  } cases[] = {
      {"default", 1000, true, 1000, 1100},
      {"again", 1100, true, 1100, 1200},
      {"last batch that fits", max - 100, true, max - 100, max},
      {"one higher", max - 99, true, std::nullopt, max - 99},
      {"no connection", 1000, false, std::nullopt, 1100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(app().unlocked_identity.mutex);
      app().unlocked_identity.value->opk_next = c.next;
    }
    const std::uint32_t stored_before = stored_opk_next();
    connected(c.connected);
    forget_events();
    deliver(frame_of(FrameKind::PresencePub,
                     Value::object({{"account_id", me_account()}, {"opk_low", true}})));
    auto sent = link_->take();
    if (c.first) {
      ASSERT_EQ(sent.size(), 1u);
      EXPECT_EQ(sent[0].kind, FrameKind::KeypkgPut);
      EXPECT_FALSE(sent[0].from);
      EXPECT_FALSE(sent[0].to);
      const auto& batch = *sent[0].payload->find("opk_batch")->as_array();
      ASSERT_EQ(batch.size(), 25u);
      for (std::uint32_t i = 0; i < 25; ++i) {
        EXPECT_EQ(*batch[i].get_u64("id"), *c.first + i);
        EXPECT_EQ(*batch[i].get_string("key"),
                  base64_encode(opk_public_for_index(me_seed(), *c.first + i)));
      }
    } else {
      EXPECT_TRUE(sent.empty());
    }
    {
      std::lock_guard lock(app().unlocked_identity.mutex);
      EXPECT_EQ(app().unlocked_identity.value->opk_next, c.after);
    }
    EXPECT_EQ(stored_opk_next(), c.after == c.next ? stored_before : c.after);
    auto ev = new_events();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].second, Value::object({{"account_id", me_account()}, {"online", false}}));
    // The node takes the batch; only then may the next notice publish another.
    if (!sent.empty())
      deliver(frame_of(FrameKind::Ack,
                       Value::object({{"ref_mid", sent[0].mid}, {"status", "delivered"}})));
  }
}

// A flood of low-stock notices publishes one batch until the node has answered it; the answer
// (an ack or an err naming the batch) lets the next notice publish the next batch.
TEST_F(Inbound, OneTopUpAtATime) {
  auto low = [&] {
    return frame_of(FrameKind::PresencePub,
                    Value::object({{"account_id", me_account()}, {"opk_low", true}}));
  };
  for (int i = 0; i < 50; ++i) handle_relay_frame(ctx(), low());
  settle();
  auto sent = link_->take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].kind, FrameKind::KeypkgPut);
  {
    std::lock_guard lock(app().unlocked_identity.mutex);
    EXPECT_EQ(app().unlocked_identity.value->opk_next, 1100u);
  }
  Frame refused = new_frame(FrameKind::Err);
  refused.payload = Value::object({{"ref_mid", sent[0].mid}, {"code", "E_RATE"}});
  deliver(refused);
  deliver(low());
  sent = link_->take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(*sent[0].payload->find("opk_batch")->as_array()->front().get_u64("id"), 1100u);
}

// A message is acknowledged to the node only after a save that holds it; a save that fails
// sends neither the acknowledgement nor the receipt.
TEST_F(Inbound, NothingIsAcknowledgedWhenTheSaveFails) {
  std::string mid;
  {
    FullDisk full;
    deliver(peer().text("unsaved", me_account(), &mid));
  }
  EXPECT_TRUE(link_->sent().empty());
  deliver(peer().text("saved", me_account()));
  EXPECT_EQ(acks(link_->sent()).size(), 1u);
}

// A row write that fails (a full in-memory store, a constraint) leaves nothing acknowledged,
// published or shown that depended on it, and the session as it was: once writes work again,
// the same frame delivered again is taken.
TEST_F(Inbound, AFailedRowWriteAcknowledgesPublishesAndShowsNothing) {
  deliver(peer().text("first", me_account()));
  ASSERT_TRUE(peer().open(link_->take().at(1)));
  Peer newcomer = person_numbered(me(), 900);
  add_contact_row(newcomer.account());
  struct Case {
    const char* name;
    const char* trigger;  // what fails
    std::function<Frame()> frame;
    const char* event;
  } cases[] = {
      {"the text", "BEFORE INSERT ON main.messages",
       [&] { return peer().text("lost?", me_account()); }, "evt://message"},
      {"the handled mid", "BEFORE INSERT ON main.handled_frames",
       [&] {
         return peer().frame(new_app_message(AppMessageType::ChatTyping, Value::object()),
                             me_account());
       },
       "evt://typing"},
      {"the peer's nickname", "BEFORE UPDATE OF peer_nickname ON main.contacts",
       [&] {
         return peer().frame(
             new_app_message(AppMessageType::SysProfile, Value::object({{"nickname", "P"}})),
             me_account());
       },
       "evt://profile"},
      {"the accepted header", "BEFORE INSERT ON main.accepted_headers",
       [&] { return newcomer.text("hello", me_account()); }, "evt://message"},
      {"the one-time-prekey counter", "BEFORE INSERT ON main.kv WHEN NEW.k = 'opk_next'",
       [&] {
         return frame_of(FrameKind::PresencePub,
                         Value::object({{"account_id", me_account()}, {"opk_low", true}}));
       },
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(app().db.mutex);
      const std::string sql = std::string("CREATE TEMP TRIGGER failing ") + c.trigger +
                              " BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END";
      ASSERT_TRUE(app().db.value->connection.exec(sql.c_str()).ok());
    }
    forget_events();
    const Frame f = c.frame();
    deliver(f);
    {
      std::lock_guard lock(app().db.mutex);
      ASSERT_TRUE(app().db.value->connection.exec("DROP TRIGGER temp.failing").ok());
    }
    EXPECT_TRUE(link_->take().empty());
    for (const auto& e : new_events()) {
      if (c.event) {
        EXPECT_NE(e.first, c.event);
      }
    }
    // The node delivers the frame again: now it is taken, as if it came the first time.
    deliver(f);
    auto sent = link_->take();
    ASSERT_FALSE(sent.empty());
    if (f.kind == FrameKind::Msg) {
      EXPECT_EQ(*sent[0].payload->get_string("ref_mid"), f.mid);
      std::size_t shown = 0;
      for (const auto& e : new_events()) shown += e.first == c.event;
      EXPECT_EQ(shown, 1u);
    } else {
      EXPECT_EQ(sent[0].kind, FrameKind::KeypkgPut);
      deliver(frame_of(FrameKind::Ack,
                       Value::object({{"ref_mid", sent[0].mid}, {"status", "delivered"}})));
    }
  }
  std::string mid;
  deliver(peer().text("after", me_account(), &mid));
  EXPECT_TRUE(stored(mid));
  EXPECT_EQ(acks(link_->take()).size(), 1u);
}

}  // namespace
}  // namespace qv::testing
