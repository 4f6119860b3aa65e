// The contact, history and sending commands through the dispatcher, with a fake node
// connection, and the clean-up of account ids.
#include <gtest/gtest.h>

#include "app/platform/account_id.hpp"
#include "core/protocol/payloads.hpp"
#include "tests/app/store/store_fixture.hpp"
#include "tests/app/support/flow_fixture.hpp"

namespace qv::testing {
namespace {

using json::Value;

// Full case mapping can change the length: "ß" becomes the two letters "SS" and the ligature "ﬁ"
// becomes "FI", so a result can't be assumed to match its input character for character. Space
// inside the id stays ("a b" gives "A B"); only the ends are trimmed. The input that is not UTF-8
// keeps its small "k".
TEST(NormalizeAccountId, TrimsUnicodeWhiteSpaceAndUpperCasesByFullRules) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"  k7q2-m4xb \t", "K7Q2-M4XB"},
      {"\u00A0k7q2-m4xb\u3000", "K7Q2-M4XB"},
      {"straße", "STRASSE"},
      {"ﬁ", "FI"},
      {"ǆ", "Ǆ"},
      {"éa", "ÉA"},
      {"a b", "A B"},
      {"", ""},
      {" \xff k ", "\xff k"},  // not UTF-8: trimmed only
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(normalize_account_id(c.in), c.out);
  }
}

// Runs commands against a scripted link while the test itself plays the contact. `link_` hands out
// the replies scripted beforehand and records the frames sent; `take()` returns those frames and
// empties the record, so a test takes them before the step whose frames it wants to count.
// GoogleTest builds a new fixture for each test, so peer and session flag start afresh.
class Commands : public FlowTest {
 protected:
  // A contact with a session, as add_contact leaves it, and its side of the session.
  Peer& added() {
    // Only the first call in a test adds the contact; later calls return the same peer with the
    // session state it has reached by then, and ask the node for nothing.
    if (!peer_) {
      peer_ = std::make_unique<Peer>(Peer{identity_of(1), {}, std::string(64, 'b')});
      Frame reply = new_frame(FrameKind::KeypkgGet);
      reply.payload = bundle_reply(peer_->id, 1000);
      reply.payload->set("devices", Value::array({peer_->device}));
      // Scripted before the call, because `add_contact` needs the key bundle as the reply to its
      // own request.
      link_->script(reply);
      // The spaces around "bob" are trimmed on the way in; `ContactsAndHistory` reads the name
      // back as "bob". EXPECT is used since the fatal ASSERT macros return void and can't stand in
      // a function that returns a reference.
      EXPECT_TRUE(call("add_contact", Value::object({{"accountId", peer_->account()},
                                                     {"nickname", " bob "}}))
                      .ok());
      // The peer takes our first envelope as its start of the session.
      link_->take();
    }
    return *peer_;
  }
  // Opens a message frame that this back end sent to the peer.
  AppMessage opened_by_peer(const Frame& f) {
    // `added()` must have run before this, as `peer_` is null until then.
    Peer& p = *peer_;
    auto env = envelope_from_msg_payload(f.payload).value();
    // An envelope can carry an initial header although the peer has already accepted the session.
    // The flag keeps such a later header from replacing a session that has moved on with a fresh
    // one.
    if (const InitialHeader* h = envelope_initial_header(env); h && !peer_session_started_) {
      p.session = accept_session(p.id, env).value();
      peer_session_started_ = true;
    }
    // The session stays in the peer between calls, so each frame is opened with the state the
    // earlier ones left behind.
    auto plain = ratchet_decrypt(p.session, env).value();
    return parse_app_message(plain).value();
  }
  // Hands back the answer unchecked, so a test can look at a refusal as well as a success. Like
  // `opened_by_peer`, it needs `added()` first.
  Answer send(const std::string& text) {
    return call("send_text", Value::object({{"accountId", peer_->account()}, {"text", text}}));
  }

  // Null until `added()` runs. The peer lives on the heap, so the reference that `added()` returns
  // stays valid for the whole test.
  std::unique_ptr<Peer> peer_;
  // Set once the peer has accepted the session from an initial header. The session member itself
  // exists from the start and does not tell whether it has been accepted.
  bool peer_session_started_ = false;
};

TEST_F(Commands, ContactsAndHistory) {
  // Nothing was added before this, so renaming an unknown account creates the contact. Id and
  // nickname are both trimmed, and the id is upper-cased as well.
  EXPECT_EQ(call("rename_contact", Value::object({{"accountId", " aaaa-aaaa "}, {"nickname", " 甲 "}})).value(),
            Value::object({{"ok", true}}));
  // The whole value is compared, so a field added to or dropped from the list entry fails here. A
  // contact without messages has an empty last body and a time of 0.
  EXPECT_EQ(call("list_contacts").value(),
            Value::array({Value::object({{"account_id", "AAAA-AAAA"},
                                         {"nickname", "甲"},
                                         {"peer_nickname", ""},
                                         {"device_known", false},
                                         {"last_body", ""},
                                         {"last_ts", 0}})}));
  // An account that is not in the list opens as an empty chat instead of failing: its upper-cased
  // id stands in for the nickname, and without a session there is no safety code. Opening it adds
  // no contact, as the count further down shows.
  EXPECT_EQ(call("open_chat", Value::object({{"accountId", "zzzz-zzzz"}})).value(),
            Value::object({{"nickname", "ZZZZ-ZZZZ"},
                           {"peer_nickname", ""},
                           {"messages", Value::array()},
                           {"sas", nullptr}}));

  Peer& p = added();
  ASSERT_TRUE(send("hello").ok());
  // Has to come before the safety codes are compared: the peer gets its session, and with it
  // `sas_material`, only by opening this first frame.
  opened_by_peer(link_->take()[0]);
  auto chat = call("open_chat", Value::object({{"accountId", p.account()}})).value();
  EXPECT_EQ(*chat.get_string("nickname"), "bob");
  ASSERT_EQ(chat.find("messages")->as_array()->size(), 1u);
  const Value sas = *chat.find("sas");
  ASSERT_EQ(sas.as_array()->size(), 4u);
  json::Array expected;
  for (auto s : safety_code(p.session.sas_material)) expected.emplace_back(s);
  EXPECT_EQ(sas, Value(expected));  // both sides show the same symbols

  // Clearing keeps the contact and its safety code; deleting in lower case removes both.
  ASSERT_TRUE(call("clear_messages", Value::object({{"accountId", p.account()}})).ok());
  chat = call("open_chat", Value::object({{"accountId", p.account()}})).value();
  EXPECT_TRUE(chat.find("messages")->as_array()->empty());
  EXPECT_EQ(*chat.find("sas"), sas);
  std::string lower = p.account();
  for (char& c : lower) c = static_cast<char>(std::tolower(c));
  ASSERT_TRUE(call("delete_contact", Value::object({{"accountId", lower}})).ok());
  chat = call("open_chat", Value::object({{"accountId", p.account()}})).value();
  EXPECT_TRUE(chat.find("sas")->is_null());
  // The one left is AAAA-AAAA, made by the rename at the top; the deleted peer is gone.
  EXPECT_EQ(call("list_contacts").value().as_array()->size(), 1u);

  // What the commands report as done is on disk.
  restart();
  EXPECT_EQ(call("list_contacts").value().as_array()->size(), 1u);
}

// The cases share one back end and run one after another. The checks after the loop then show that
// none of the refusals, early or late, left a contact or a session behind.
TEST_F(Commands, AddContactRefusals) {
  // This id matches the keys of `identity_of(1)`, so it passes the format checks and the cases
  // that use it fail on the reply instead.
  const std::string real = short_key_code(identity_of(1).ik());
  Frame other_bundle = new_frame(FrameKind::KeypkgGet);
  other_bundle.payload = bundle_reply(identity_of(2), 1000);  // another account's keys
  Frame named_other = new_frame(FrameKind::KeypkgGet);
  named_other.payload = bundle_reply(identity_of(1), 1000);
  // Here the keys do belong to the requested account and only the id written in the bundle
  // differs. That is refused with the same error as foreign keys under any name.
  named_other.payload->set("account_id", "AAAA-AAAA");
  Frame err_reply = new_frame(FrameKind::Err);
  err_reply.payload = Value::object({{"code", "E_NOUSER"}});
  // This frame has no payload at all, while the next one has a payload that is JSON but not an
  // object; the two give different errors.
  Frame empty = new_frame(FrameKind::KeypkgGet);
  Frame list = new_frame(FrameKind::KeypkgGet);
  list.payload = Value::array();

  struct Case {
    const char* name;
    std::string account;
    // Empty for ids refused on their format, where no reply is scripted. An `err` value stands for
    // a request that failed on the way, unlike the Err frame, which is an answer from the node.
    std::optional<Result<Frame, std::string>> reply;
    std::string error;
  } cases[] = {
      {"no hyphen", "k7q2m4xb", std::nullopt,
       "账号格式无效：invalid format: bad account_id: K7Q2M4XB"},
      {"digit 1", "K7Q1-M4XB", std::nullopt,
       "账号格式无效：invalid format: bad account_id charset: K7Q1-M4XB"},
      {"timeout", real, err(std::string("request timeout")), "request timeout"},
      {"unknown", real, err_reply, "对方未在此节点注册"},
      {"empty", real, empty, "密钥包响应为空"},
      {"a list", real, list, "密钥包格式无效：invalid format: 预密钥包不是 JSON 对象"},
      {"keys of another account", real, other_bundle,
       "密钥包格式无效：密钥属于另一个账号，不是 " + real},
      {"named for another account", real, named_other,
       "密钥包格式无效：密钥属于另一个账号，不是 " + real},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.reply) link_->script(*c.reply);
    auto a = call("add_contact", Value::object({{"accountId", c.account}, {"nickname", ""}}));
    ASSERT_FALSE(a.ok());
    EXPECT_EQ(a.error(), c.error);
  }
  // The id is a valid one, so the error can come only from the missing connection.
  connected(false);
  auto a = call("add_contact", Value::object({{"accountId", real}, {"nickname", ""}}));
  EXPECT_EQ(a.error(), "请先连接节点");
  EXPECT_EQ(call("list_contacts").value(), Value::array());
  // Taken after the last command: the mutex is not recursive, and a command that needs it would
  // wait for as long as the test holds it.
  std::lock_guard lock(app().unlocked_identity.mutex);
  EXPECT_TRUE(app().unlocked_identity.value->sessions.empty());
}

TEST_F(Commands, AddContactSubscribesAndReportsPresence) {
  const Identity bob = identity_of(1);
  Frame bundle = new_frame(FrameKind::KeypkgGet);
  bundle.payload = bundle_reply(bob, 1000);
  // The 5 is not a device id. The contact is still added, so one odd entry does not spoil the
  // bundle.
  bundle.payload->set("devices", Value::array({"dev-1", 5}));
  Frame snapshot = new_frame(FrameKind::PresencePub);
  // One device is offline and one online, and the account is reported online in a single event.
  // dev-2 counts although the bundle did not list it.
  snapshot.payload = Value::object(
      {{"snapshot", Value::array({Value::object({{"device_id", "dev-1"}, {"online", false}}),
                                  Value::object({{"device_id", "dev-2"}, {"online", true}})})}});
  // The order matters: the first reply answers the bundle request, the second the presence
  // subscription, which is `reqs[1]` below.
  link_->script(bundle);
  link_->script(snapshot);
  ASSERT_TRUE(call("add_contact", Value::object({{"accountId", short_key_code(bob.ik())},
                                                 {"nickname", ""}}))
                  .ok());
  auto ev = events_named("evt://presence");
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].second, Value::object({{"account_id", short_key_code(bob.ik())}, {"online", true}}));
  auto contacts = call("list_contacts").value();
  // An empty nickname falls back to the account id.
  EXPECT_EQ(*contacts.as_array()->at(0).get_string("nickname"), short_key_code(bob.ik()));
  EXPECT_EQ(*contacts.as_array()->at(0).get_bool("device_known"), true);
  auto reqs = link_->requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(*reqs[1].payload, presence_sub_payload({short_key_code(bob.ik())}));
}

TEST_F(Commands, SendTextStoresSealsAndSendsUnderTheMessagesId) {
  Peer& p = added();
  std::string chinese;
  // Each of these characters takes three bytes in UTF-8, so the text is 12000 bytes long. That it
  // is accepted shows the limit counts characters; the 4001st is refused below.
  for (int i = 0; i < 4000; ++i) chinese += "字";
  auto a = send(chinese);
  ASSERT_TRUE(a.ok()) << a.error();
  auto sent = link_->take();
  ASSERT_EQ(sent.size(), 1u);
  // One id serves the answer, the frame, the sealed message and the stored row. Acks and errors
  // from the node name a message by it in `ref_mid`, so a difference would leave the row's state
  // stuck.
  EXPECT_EQ(sent[0].mid, *a->get_string("mid"));
  EXPECT_EQ(sent[0].to, "acct:" + p.account());
  EXPECT_TRUE(sent[0].store);  // the node may keep it for an offline contact
  AppMessage m = opened_by_peer(sent[0]);
  EXPECT_EQ(m.id, *a->get_string("mid"));
  EXPECT_EQ(*m.body.get_string("text"), chinese);
  EXPECT_EQ(*a->get_string("state"), "sent");
  // No ack has been delivered at this point: "sent" means handed to the connection, not received
  // by the contact.
  EXPECT_EQ(stored(m.id)->state, "sent");

  auto too_long = send(chinese + "字");
  EXPECT_EQ(too_long.error(), "invalid format: text exceeds 4000 chars");
  // Sending does not open a session by itself; an account that was never added is refused.
  EXPECT_EQ(call("send_text", Value::object({{"accountId", "QQQQ-QQQQ"}, {"text", "x"}})).error(),
            "会话不存在，请先添加对方");
  // A closed link fails in the send itself, while `connected(false)` makes the command refuse with
  // its own message. The link is reopened in between so that the second error can't stem from the
  // first.
  link_->closed = true;
  auto closed = send("lost");
  EXPECT_EQ(closed.error(), "connection closed");
  link_->closed = false;
  connected(false);
  EXPECT_EQ(send("x").error(), "还没连上节点，请先连接");
}

TEST_F(Commands, SendTextFailsAndSendsNothingWhenTheSaveFails) {
  added();
  auto before = send("before");
  ASSERT_TRUE(before.ok());
  // Clears the frame of the first text, so the empty list in the block below speaks for the failed
  // send alone.
  link_->take();
  {
    // Saves fail while this object lives. The block ends before the next text is sent, which has
    // to succeed again. Error 28 is ENOSPC on Linux.
    FullDisk full;
    auto a = send("not on disk");
    ASSERT_FALSE(a.ok());
    EXPECT_NE(a.error().find("(os error 28)"), std::string::npos) << a.error();
    EXPECT_TRUE(link_->sent().empty());
  }
  auto after = send("on disk");
  ASSERT_TRUE(after.ok());
  // Exactly one frame: the text that could not be saved does not slip out with the next one.
  EXPECT_EQ(link_->sent().size(), 1u);
  // Everything that went out is in the store as it is opened again.
  restart();
  for (const auto* a : {&before, &after}) {
    auto row = stored(*(*a)->get_string("mid"));
    ASSERT_TRUE(row.has_value());
    EXPECT_EQ(row->state, "sent");
  }
}

TEST_F(Commands, ControlMessages) {
  Peer& p = added();
  // Edit and retract need a stored text of our own to act on. The edit case runs first, and the
  // checks after the loop expect the state that the retract leaves.
  auto mine = send("draft").value();
  const std::string mid = *mine.get_string("mid");
  // Takes the draft's frame off the record; otherwise the first case would find two frames instead
  // of one.
  opened_by_peer(link_->take()[0]);

  struct Case {
    const char* kind;
    Value ref;
    Value text;
    AppMessageType type;
    // Only typing is sent with the flag off, so the node does not keep it for a contact who is
    // offline.
    bool stored_by_node;
    // Empty where the page must hear nothing. The last case retracts an id that is not stored: it
    // still succeeds, goes to the contact and raises the event.
    std::optional<Value> event;
  } cases[] = {
      {"typing", nullptr, nullptr, AppMessageType::ChatTyping, false, std::nullopt},
      {"profile", nullptr, "新名字", AppMessageType::SysProfile, true, std::nullopt},
      {"edit", mid, "final", AppMessageType::ChatEdit, true,
       Value::object({{"account_id", p.account()}, {"mid", mid}, {"body", "final"}, {"edited", true}})},
      {"retract", mid, nullptr, AppMessageType::ChatRetract, true,
       Value::object({{"account_id", p.account()}, {"mid", mid}, {"body", "[已撤回]"}, {"state", "retracted"}})},
      {"retract", "nothing-stored", nullptr, AppMessageType::ChatRetract, true,
       Value::object({{"account_id", p.account()}, {"mid", "nothing-stored"}, {"body", "[已撤回]"}, {"state", "retracted"}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    forget_events();
    auto a = call("send_control", Value::object({{"accountId", p.account()},
                                                 {"kind", c.kind},
                                                 {"refId", c.ref},
                                                 {"text", c.text}}));
    ASSERT_TRUE(a.ok()) << a.error();
    auto sent = link_->take();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].store, c.stored_by_node);
    EXPECT_EQ(opened_by_peer(sent[0]).type, c.type);
    auto ev = new_events();
    ASSERT_EQ(ev.size(), c.event ? 1u : 0u);
    if (c.event) {
      EXPECT_EQ(ev[0].second, *c.event);
    }
  }
  EXPECT_EQ(stored(mid)->state, "retracted");
  // The stored body is replaced too, so neither the draft nor the edited "final" can be read from
  // the history.
  EXPECT_EQ(conversation(p.account()).at(0).body, "[已撤回]");
  // Kinds are matched by exact case: "edit" works above, "Edit" is unknown.
  EXPECT_EQ(call("send_control", Value::object({{"accountId", p.account()}, {"kind", "Edit"}})).error(),
            "未知控制消息类型：Edit");
}

// Opening a conversation marks what is shown as read; a message read once is not answered
// with a receipt again.
TEST_F(Commands, MarkReadSendsOneReceiptPerMessage) {
  Peer& p = added();
  ASSERT_TRUE(send("so the peer's session can answer").ok());
  // The peer can seal a text only after it has accepted the session, which happens in here.
  opened_by_peer(link_->take()[0]);
  std::string mid;
  deliver(p.text("read me", me_account(), &mid));
  ASSERT_TRUE(stored(mid));
  // Drops whatever the delivery made the back end send, so that the next `take()` holds the read
  // receipt alone.
  link_->take();

  auto args = Value::object({{"accountId", p.account()}, {"mid", mid}});
  EXPECT_EQ(call("mark_read", args).value(), Value::object({{"ok", true}}));
  auto sent = link_->take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(opened_by_peer(sent[0]).body, Value::object({{"read_ids", Value::array({mid})}}));
  EXPECT_EQ(stored(mid)->state, "read");
  EXPECT_EQ(call("mark_read", args).value(), Value::object({{"ok", true}}));
  EXPECT_TRUE(link_->take().empty());
  // An unknown account is answered with `ok` false, not with an error. The repeated call above
  // answers true although it sends nothing.
  EXPECT_EQ(call("mark_read", Value::object({{"accountId", "QQQQ-QQQQ"}, {"mid", mid}})).value(),
            Value::object({{"ok", false}}));
}

// Texts read together go back in one receipt with one save; those read already are left out,
// and a list that holds nothing new sends nothing.
TEST_F(Commands, MarkReadWithSeveralIdsSendsOneReceipt) {
  Peer& p = added();
  ASSERT_TRUE(send("so the peer's session can answer").ok());
  opened_by_peer(link_->take()[0]);
  std::vector<std::string> mids(4);
  for (auto& mid : mids) deliver(p.text("flood", me_account(), &mid));
  link_->take();

  // Passes one id as `mid` and the rest as `mids`; the command treats both as one list with `mid`
  // in front.
  auto read = [&](const std::string& first, std::vector<std::string> more) {
    Value list = Value::array({});
    for (auto& m : more) list.as_array()->emplace_back(m);
    return call("mark_read", Value::object({{"accountId", p.account()}, {"mid", first}, {"mids", list}}));
  };
  EXPECT_EQ(read(mids[0], {}).value(), Value::object({{"ok", true}}));
  link_->take();
  // Of the ids 1, 0, 2, 3, 2 the receipt names 1, 2, 3: 0 was read by the call before, and the
  // second 2 is a repeat. The order given is kept.
  EXPECT_EQ(read(mids[1], {mids[0], mids[2], mids[3], mids[2]}).value(), Value::object({{"ok", true}}));
  auto sent = link_->take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(opened_by_peer(sent[0]).body,
            Value::object({{"read_ids", Value::array({mids[1], mids[2], mids[3]})}}));
  for (auto& mid : mids) EXPECT_EQ(stored(mid)->state, "read");
  EXPECT_EQ(read(mids[3], {mids[0]}).value(), Value::object({{"ok", true}}));
  EXPECT_TRUE(link_->take().empty());
  // A number among the ids fails the whole call, even though `mid` itself is valid.
  EXPECT_FALSE(call("mark_read", Value::object({{"accountId", p.account()}, {"mid", mids[0]},
                                                {"mids", Value::array({1})}})).ok());
}

// The node drops a message for an offline contact without storage ("queued"); it goes out again,
// sealed anew under its own id, once the contact is seen online.
TEST_F(Commands, QueuedTextsGoOutAgainWhenTheContactComesOnline) {
  Peer& p = added();
  std::vector<std::string> mids;
  for (const char* t : {"one", "two"}) mids.push_back(*send(t).value().get_string("mid"));
  // Clears the first copies unopened, so the frames taken later are the repeats.
  link_->take();
  for (const auto& m : mids) {
    Frame e = new_frame(FrameKind::Err);
    e.payload = Value::object({{"ref_mid", m}, {"code", "E_OFFLINE"}});
    deliver(e);
    EXPECT_EQ(stored(m)->state, "queued");
  }
  {
    std::lock_guard lock(app().unlocked_identity.mutex);
    // Presence frames name a device, not an account; this entry ties dev-b to the contact. The
    // block frees the mutex before `deliver`, whose handling may need it.
    app().unlocked_identity.value->device_accounts["dev-b"] = p.account();
  }
  Frame online = new_frame(FrameKind::PresencePub);
  online.payload = Value::object({{"device_id", "dev-b"}, {"online", true}});
  deliver(online);
  auto sent = link_->take();
  ASSERT_EQ(sent.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(sent[i].mid, mids[i]);
    // Neither first copy was opened, so the peer starts its session from the first repeated frame.
    // That frame must therefore carry the initial header again.
    AppMessage m = opened_by_peer(sent[i]);
    EXPECT_EQ(m.id, mids[i]);
  }
  Frame ack = new_frame(FrameKind::Ack);
  ack.payload = Value::object({{"ref_mid", mids[0]}, {"status", "delivered"}});
  // Only the first text is acknowledged. The second went out again as well but still counts as
  // queued, which is why one frame follows at the end.
  deliver(ack);
  EXPECT_EQ(stored(mids[0])->state, "delivered");
  deliver(online);  // no change of presence: nothing goes again
  EXPECT_TRUE(link_->take().empty());
  Frame offline = new_frame(FrameKind::PresencePub);
  offline.payload = Value::object({{"device_id", "dev-b"}, {"online", false}});
  // Going offline first makes the next online frame a change of presence, and only a change
  // triggers the repeat.
  deliver(offline);
  deliver(online);  // only what is still queued goes again
  EXPECT_EQ(link_->take().size(), 1u);
}

}  // namespace
}  // namespace qv::testing
