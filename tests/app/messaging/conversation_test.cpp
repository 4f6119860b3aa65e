// Two (or three) back ends talking through a real home node on 127.0.0.1, driven through the
// dispatcher as the page drives them.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "app/messaging/event_builders.hpp"
#include "app/messaging/inbound.hpp"
#include "app/state/relay_slot.hpp"
#include "app/store/rows.hpp"
#include "core/identity/keys.hpp"
#include "tests/app/support/node_fixture.hpp"

namespace qv::testing {
namespace {

using json::Value;
using namespace std::chrono_literals;

class Conversation : public PeopleOnNode {
 protected:
  void SetUp() override {
    PeopleOnNode::SetUp();
    alice_ = person("alice");
    bob_ = person("bob");
  }
  void TearDown() override {
    alice_.back.reset();
    bob_.back.reset();
    PeopleOnNode::TearDown();
  }

  // The back end again over the same folder, unlocked with the password and connected.
  void restart(Person& p) {
    p.back.reset();
    p.back = make_backend(p.folder);
    ASSERT_TRUE(p.call("unlock_local", Value::object({{"password", kPassword}})).ok());
    connect_to_node(p);
  }
  // `to` is away while `from` sends, which shows `state` meanwhile; back again, `to` has it.
  void send_while_away(Person& from, Person& to, const std::string& text, const char* state) {
    to.back.reset();
    std::string mid = send(from, to, text);
    ASSERT_TRUE(acked(from, mid, state));
    restart(to);
    ASSERT_TRUE(received(to, mid));
    ASSERT_TRUE(acked(from, mid, "read"));
  }
  static void add(Person& who, const Person& whom) {
    auto a = who.call("add_contact", Value::object({{"accountId", whom.account}, {"nickname", ""}}));
    ASSERT_TRUE(a.ok()) << a.error();
  }
  static std::string send(Person& from, const Person& to, const std::string& text) {
    auto a = from.call("send_text", Value::object({{"accountId", to.account}, {"text", text}}));
    EXPECT_TRUE(a.ok()) << (a.ok() ? "" : a.error());
    return a.ok() ? *a->get_string("mid") : "";
  }
  static std::optional<Value> wait(Person& p, const std::string& name,
                                   std::function<bool(const Value&)> pred) {
    auto e = p.back->wait_event(
        [&](const std::string& n, const Value& v) { return n == name && pred(v); }, 60s);
    if (!e) return std::nullopt;
    return e->second;
  }
  static bool received(Person& p, const std::string& mid) {
    return wait(p, events::kMessage, [&](const Value& v) { return v.get_string("mid") == mid; })
        .has_value();
  }
  static bool acked(Person& p, const std::string& mid, const std::string& state) {
    return wait(p, events::kAck, [&](const Value& v) {
             return v.get_string("mid") == mid && v.get_string("state") == state;
           })
        .has_value();
  }
  static std::string state_of(Person& p, const Person& peer, const std::string& mid) {
    auto chat = p.call("open_chat", Value::object({{"accountId", peer.account}})).value();
    for (const auto& m : *chat.find("messages")->as_array())
      if (m.get_string("mid") == mid) return *m.get_string("state");
    return "";
  }
  // Both directions, each waited for until the other side shows it.
  void talk(const std::string& what) { talk(alice_, bob_, what); }
  static void talk(Person& a, Person& b, const std::string& what) {
    SCOPED_TRACE(what);
    std::string m1 = send(a, b, what + " from " + a.folder);
    ASSERT_TRUE(received(b, m1));
    ASSERT_TRUE(acked(a, m1, "read"));
    std::string m2 = send(b, a, what + " from " + b.folder);
    ASSERT_TRUE(received(a, m2)) << dump(a) << "\n-- " << b.folder << "\n" << dump(b);
    ASSERT_TRUE(acked(b, m2, "read"));
  }

  Person alice_, bob_;
};

TEST_F(Conversation, TalkEditRetractTypingProfileAndTicks) {
  // Both add each other at the same time: two sessions meet, and the first envelope decides.
  add(alice_, bob_);
  add(bob_, alice_);
  std::string mid = send(alice_, bob_, "你好");
  ASSERT_TRUE(received(bob_, mid));
  ASSERT_TRUE(acked(alice_, mid, "delivered"));
  ASSERT_TRUE(acked(alice_, mid, "read"));
  EXPECT_EQ(state_of(alice_, bob_, mid), "read");
  talk("then");

  // The page marks what it shows; the automatic receipt has already made it read.
  ASSERT_TRUE(bob_.call("mark_read", Value::object({{"accountId", alice_.account}, {"mid", mid}})).ok());

  auto control = [&](const char* kind, Value ref, Value text) {
    auto a = alice_.call("send_control", Value::object({{"accountId", bob_.account},
                                                        {"kind", kind},
                                                        {"refId", std::move(ref)},
                                                        {"text", std::move(text)}}));
    ASSERT_TRUE(a.ok()) << a.error();
  };
  control("edit", mid, "您好");
  ASSERT_TRUE(wait(bob_, events::kEdit, [&](const Value& v) {
    return v.get_string("mid") == mid && v.get_bool("edited") == true && v.get_string("body") == "您好";
  }));
  control("typing", nullptr, nullptr);
  ASSERT_TRUE(wait(bob_, events::kTyping, [&](const Value& v) {
    return v.get_string("account_id") == alice_.account;
  }));
  control("profile", nullptr, "爱丽丝");
  ASSERT_TRUE(wait(bob_, events::kProfile, [&](const Value& v) {
    return v.get_string("peer_nickname") == "爱丽丝";
  }));
  control("retract", mid, nullptr);
  ASSERT_TRUE(wait(bob_, events::kEdit, [&](const Value& v) {
    return v.get_string("mid") == mid && v.get_bool("retracted") == true;
  }));
  EXPECT_EQ(state_of(bob_, alice_, mid), "retracted");
  EXPECT_EQ(state_of(alice_, bob_, mid), "retracted");
  auto contacts = bob_.call("list_contacts").value();
  EXPECT_EQ(*contacts.as_array()->at(0).get_string("peer_nickname"), "爱丽丝");
}

TEST_F(Conversation, AnOfflineRecipientWithAndWithoutStorage) {
  add(alice_, bob_);
  add(bob_, alice_);
  talk("hello");

  // With storage on, the node keeps the message and bob pulls it when he connects again.
  ASSERT_TRUE(bob_.call("store_enable", Value::object({{"enabled", true}})).ok());
  send_while_away(alice_, bob_, "kept for you", "stored");

  // Without storage the node drops it ("queued"); it goes out again once bob is online.
  ASSERT_TRUE(bob_.call("store_enable", Value::object({{"enabled", false}})).ok());
  send_while_away(alice_, bob_, "sent again", "queued");
  talk("after");
}

// Both add each other, and the first message is dropped while its recipient is away; when he
// comes back his own first envelopes (his profile) cross it on the way. Both must end on one
// session, whichever account id is the lower.
TEST_F(Conversation, FirstEnvelopesThatCross) {
  auto check = [&](Person& from, Person& to) {
    SCOPED_TRACE(from.folder + " to " + to.folder);
    add(from, to);
    add(to, from);
    send_while_away(from, to, "are you there?", "queued");
    talk(to, from, "answer");
    talk(from, to, "then");
  };
  Person carol = person("carol"), dave = person("dave");
  if (alice_.account < bob_.account) check(alice_, bob_); else check(bob_, alice_);
  if (carol.account > dave.account) check(carol, dave); else check(dave, carol);
}

TEST_F(Conversation, RestartsOnBothSidesAndAReAddedContact) {
  add(alice_, bob_);
  std::string first = send(alice_, bob_, "may I?");
  ASSERT_TRUE(received(bob_, first));
  // Bob names the stranger, which makes her a contact that keeps her session.
  ASSERT_TRUE(bob_.call("rename_contact", Value::object({{"accountId", alice_.account}, {"nickname", "A"}})).ok());
  talk("before");
  restart(alice_);
  restart(bob_);
  talk("after restarts");

  // Bob removes alice and adds her again: his new session starts afresh, and hers follows.
  ASSERT_TRUE(bob_.call("delete_contact", Value::object({{"accountId", alice_.account}})).ok());
  add(bob_, alice_);
  std::string m = send(bob_, alice_, "it is me again");
  ASSERT_TRUE(received(alice_, m));
  talk("re-added");
}

// The connection as the back end's handlers see it, losing the first acknowledgement of one
// frame, as a connection that ends before it is written does; every acknowledgement of that
// frame is counted.
class LosingFirstAck : public NodeLink {
 public:
  LosingFirstAck(App& app, std::string mid) : app_(app), mid_(std::move(mid)) {}
  Result<void, std::string> send_frame(const Frame& frame) override {
    NodeLinkPtr link = relay_slot_link(app_);
    if (!link) return err(std::string("connection closed"));
    if (frame.kind == FrameKind::Ack && frame.payload &&
        frame.payload->get_string("ref_mid") == mid_) {
      std::lock_guard lock(mutex_);
      if (acks_++ == 0) return {};
    }
    return link->send_frame(frame);
  }
  boost::asio::awaitable<Result<Frame, std::string>> request(
      Frame frame, std::vector<FrameKind> kinds) override {
    NodeLinkPtr link = relay_slot_link(app_);
    if (!link) co_return err(std::string("connection closed"));
    co_return co_await link->request(std::move(frame), std::move(kinds));
  }
  int acks() {
    std::lock_guard lock(mutex_);
    return acks_;
  }

 private:
  App& app_;
  std::string mid_;
  std::mutex mutex_;
  int acks_ = 0;
};

// The node keeps a stored text whose acknowledgement never reached it and delivers it again on
// the next connection; the copy changes nothing but is acknowledged at once, so that the node
// lets it go and the sender sees it delivered.
TEST_F(Conversation, ATextDeliveredAgainIsAcknowledgedAgain) {
  add(alice_, bob_);
  add(bob_, alice_);
  talk("hello");
  ASSERT_TRUE(bob_.call("store_enable", Value::object({{"enabled", true}})).ok());
  bob_.back.reset();
  std::string mid = send(alice_, bob_, "kept for you");
  ASSERT_TRUE(acked(alice_, mid, "stored"));

  bob_.back = make_backend(bob_.folder);
  App& app = bob_.back->context().app;
  auto link = std::make_shared<LosingFirstAck>(app, mid);
  bob_.back->context().link_source().set([link] { return NodeLinkPtr(link); });
  ASSERT_TRUE(bob_.call("unlock_local", Value::object({{"password", kPassword}})).ok());
  connect_to_node(bob_);
  ASSERT_TRUE(received(bob_, mid));
  for (int i = 0; i < 2000 && link->acks() < 1; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(link->acks(), 1);

  ASSERT_EQ(node_.stored_frames(), 1u);

  struct Again {
    const char* name;
    bool restart;
  } agains[] = {{"on a new connection", false}, {"after a restart", true}};
  for (const auto& a : agains) {
    SCOPED_TRACE(a.name);
    if (a.restart) {
      ASSERT_TRUE(bob_.call("store_enable", Value::object({{"enabled", true}})).ok());
      bob_.back.reset();
      std::string later = send(alice_, bob_, "kept again");
      ASSERT_TRUE(acked(alice_, later, "stored"));
      bob_.back = make_backend(bob_.folder);
      App& again = bob_.back->context().app;
      link = std::make_shared<LosingFirstAck>(again, later);
      bob_.back->context().link_source().set([link] { return NodeLinkPtr(link); });
      ASSERT_TRUE(bob_.call("unlock_local", Value::object({{"password", kPassword}})).ok());
      connect_to_node(bob_);
      ASSERT_TRUE(received(bob_, later));
      for (int i = 0; i < 2000 && link->acks() < 1; ++i) std::this_thread::sleep_for(5ms);
      ASSERT_EQ(node_.stored_frames(), 1u);
      restart(bob_);
    } else {
      connect_to_node(bob_);
      for (int i = 0; i < 2000 && link->acks() < 2; ++i) std::this_thread::sleep_for(5ms);
      EXPECT_EQ(link->acks(), 2) << "the copy is acknowledged";
    }
    for (int i = 0; i < 2000 && node_.stored_frames() > 0; ++i) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(node_.stored_frames(), 0u) << "the node let the copy go";
  }
  talk("after");
  auto chat = bob_.call("open_chat", Value::object({{"accountId", alice_.account}})).value();
  int copies = 0;
  for (const auto& m : *chat.find("messages")->as_array()) copies += m.get_string("mid") == mid;
  EXPECT_EQ(copies, 1);
}

// The connection as the back end's handlers see it, keeping a copy of every "msg" frame sent.
class RecordingLink : public NodeLink {
 public:
  explicit RecordingLink(App& app) : app_(app) {}
  Result<void, std::string> send_frame(const Frame& frame) override {
    NodeLinkPtr link = relay_slot_link(app_);
    if (!link) return err(std::string("connection closed"));
    if (frame.kind == FrameKind::Msg) {
      std::lock_guard lock(mutex_);
      sent_.push_back(frame);
    }
    return link->send_frame(frame);
  }
  boost::asio::awaitable<Result<Frame, std::string>> request(
      Frame frame, std::vector<FrameKind> kinds) override {
    NodeLinkPtr link = relay_slot_link(app_);
    if (!link) co_return err(std::string("connection closed"));
    co_return co_await link->request(std::move(frame), std::move(kinds));
  }
  std::optional<Frame> first_to(const std::string& account) {
    std::lock_guard lock(mutex_);
    for (const auto& f : sent_)
      if (f.to == "acct:" + account) return f;
    return std::nullopt;
  }

 private:
  App& app_;
  std::mutex mutex_;
  std::vector<Frame> sent_;
};

// Both add each other and write at once; once they have settled on one session, the node
// replays either one's first envelope to the other under a new frame mid. Whichever account
// id is the lower, and however the first frames crossed, the conversation goes on.
TEST_F(Conversation, AReplayedFirstEnvelopeNeverBreaksASettledConversation) {
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    Person a = person("a" + std::to_string(round)), b = person("b" + std::to_string(round));
    std::shared_ptr<RecordingLink> sent_by[2];
    Person* people[2] = {&a, &b};
    for (int i = 0; i < 2; ++i) {
      sent_by[i] = std::make_shared<RecordingLink>(people[i]->back->context().app);
      people[i]->back->context().link_source().set(
          [link = sent_by[i]] { return NodeLinkPtr(link); });
    }
    add(a, b);
    add(b, a);
    std::string to_b = send(a, b, "hello b"), to_a = send(b, a, "hello a");
    ASSERT_TRUE(received(b, to_b));
    ASSERT_TRUE(received(a, to_a));
    talk(a, b, "settled");
    for (int i = 0; i < 2; ++i) {
      Person& from = *people[i];
      Person& to = *people[1 - i];
      auto first = sent_by[i]->first_to(to.account);
      ASSERT_TRUE(first);
      Frame replay = *first;
      replay.mid = new_mid();
      handle_relay_frame(to.back->context(), replay);
      talk(from, to, "after a replay");
    }
    a.back.reset();
    b.back.reset();
  }
}

// A third back end that writes under bob's account id (his public key is no secret) is not
// taken for bob.
TEST_F(Conversation, SomeoneClaimingAnotherAccountIsRefused) {
  add(alice_, bob_);
  add(bob_, alice_);
  talk("real");
  Person mallory = person("mallory");
  {
    Key32 bob_ik;
    {
      App& b = bob_.back->context().app;
      std::lock_guard lock(b.unlocked_identity.mutex);
      bob_ik = b.unlocked_identity.value->identity.ik();
    }
    App& m = mallory.back->context().app;
    std::lock_guard lock(m.unlocked_identity.mutex);
    // What a modified program could put in its envelopes: bob's public identity key beside
    // its own key agreement key.
    m.unlocked_identity.value->identity.signing_key.public_key = bob_ik;
  }
  add(mallory, alice_);
  std::string forged = send(mallory, alice_, "this is bob, honestly");
  std::string real = send(bob_, alice_, "this is bob");
  ASSERT_TRUE(received(alice_, real));
  auto chat = alice_.call("open_chat", Value::object({{"accountId", bob_.account}})).value();
  for (const auto& msg : *chat.find("messages")->as_array()) EXPECT_NE(msg.get_string("mid"), forged);
  talk("still bob");
}

}  // namespace
}  // namespace qv::testing
