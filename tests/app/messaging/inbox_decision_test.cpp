// The decision on one incoming frame, from the message and the facts read for it, with no
// store and no runtime: each kind's rows, events, receipt and acknowledgement.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "app/messaging/event_builders.hpp"
#include "app/messaging/inbox_decision.hpp"

namespace qv::inbox {

// Readable failures: a write as its kind and fields.
void PrintTo(const Write& w, std::ostream* os) {
  // GoogleTest finds this overload by argument-dependent lookup, so it has to stay in qv::inbox
  // and not move into the unnamed namespace below. get_if returns null unless the write holds that
  // alternative, so at most one branch prints; an alternative with no branch here prints as
  // nothing.
  if (const auto* i = std::get_if<InsertMessage>(&w))
    *os << "insert(" << i->row.mid << "," << i->row.dir << "," << i->row.body << ","
        << i->row.state << "," << i->row.ts << (i->stranger ? ",stranger)" : ")");
  else if (const auto* b = std::get_if<UpdateBody>(&w))
    *os << "body(" << b->mid << "," << b->body << ")";
  else if (const auto* s = std::get_if<AdvanceState>(&w))
    *os << "state(" << s->mid << "," << s->state << ")";
  else if (const auto* n = std::get_if<SetNickname>(&w))
    *os << "nickname(" << n->nickname << ")";
  else if (const auto* h = std::get_if<NoteHandled>(&w))
    *os << "handled(" << h->frame_mid << ")";
}

namespace {

using json::Value;

constexpr const char* kAccount = "PEER-0001";
// Differs from the default message id "m1", so a decision that mixes up the frame's id and the
// message's id fails the comparisons.
constexpr const char* kFrameMid = "frame-1";
// The fixed clock of every decision here, in milliseconds. Stamps are written relative to it: kNow
// - 5 is 999995 and lies in the past, kNow + 60'000 is 1060000 and lies in the future.
constexpr std::uint64_t kNow = 1'000'000;

// The default stamp is just before now, so it reaches the row and the event unchanged; the case
// about a future stamp passes its own.
AppMessage message(AppMessageType type, Value body, std::string id = "m1",
                   std::uint64_t ts = kNow - 5) {
  AppMessage m;
  m.type = type;
  m.id = std::move(id);
  m.ts = ts;
  m.body = std::move(body);
  return m;
}

// A lookup that found a row. The unreadable outcome is spelled out in the cases that need it, and
// an absent row is simply an id with no entry in the map.
RowLookup row(const char* dir, const char* state) {
  return {RowLookup::present, {dir, state}};
}

// The defaults describe a known contact and an empty store. Rows are keyed by message id, the same
// ids that ids_to_read names for a message.
MessageFacts facts(std::map<std::string, RowLookup> rows = {}, bool contact = true) {
  MessageFacts f;
  f.account = kAccount;
  f.frame_mid = kFrameMid;
  f.contact = contact;
  f.now_ms = kNow;
  f.rows = std::move(rows);
  return f;
}

// Keeps order and repeats, so a table can expect the same event twice. Payloads are dropped here,
// which is why the tests compare them separately after their tables.
std::vector<std::string> event_names(const Decision& d) {
  std::vector<std::string> names;
  for (const auto& e : d.events) names.push_back(e.first);
  return names;
}

// The expected last write of every acknowledged case. It carries the frame's id, not the
// message's.
const Write kHandled = NoteHandled{kFrameMid};

// The two flags of FrameFacts are given by position. The first one decides alone when set: {true,
// true} gives ack_repeat just as {true, false} does, so the stranger flag matters only for a frame
// not handled before.
TEST(InboxDecision, FrameBeforeItIsOpened) {
  const struct {
    const char* name;
    FrameFacts facts;
    FrameStep step;
  } cases[] = {
      {"handled before", {true, false}, FrameStep::ack_repeat},
      {"a stranger's repeat is not checked again", {true, true}, FrameStep::ack_repeat},
      {"a stranger's first envelope", {false, true}, FrameStep::check_stranger},
      {"anything else", {false, false}, FrameStep::open},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decide_frame(c.facts), c.step);
  }
}

// One case per branch of a kind: what is written (in order, the frame's record last when it
// is acknowledged), which events follow, the acknowledgement and the receipt.
struct Case {
  const char* name;
  AppMessage message;
  MessageFacts facts;
  std::vector<Write> writes;
  std::vector<std::string> events;
  Ack ack;
  // Both flags default to false, so a row may end after its acknowledgement; a case that sets
  // put_back has to spell out receipt first.
  bool receipt = false;
  bool put_back = false;
};

// Vectors are compared whole, so an extra, missing or reordered write fails. The signal and the
// event payloads are not compared here. EXPECT rather than ASSERT lets one run report every field
// that differs.
void check(const Case& c) {
  SCOPED_TRACE(c.name);
  const Decision d = decide_message(c.message, c.facts);
  EXPECT_EQ(d.writes, c.writes);
  EXPECT_EQ(event_names(d), c.events);
  EXPECT_EQ(d.ack, c.ack);
  EXPECT_EQ(d.receipt, c.receipt);
  EXPECT_EQ(d.put_back, c.put_back);
}

// Whether a text is new depends on its id alone: a row found under "m1" suppresses the insert and
// the event whatever its direction, yet the receipt is still due so that the sender gets its
// answer. An unreadable row cannot settle the question, so that case expects no write, not even
// the frame's record, and no acknowledgement.
TEST(InboxDecision, ChatMessages) {
  const AppMessage text = message(AppMessageType::ChatText, Value::object({{"text", "hi"}}));
  // Fields by position: id, direction, body, state, stamp. The stamp has to match the default of
  // message().
  const db::MessageRow stored{"m1", "in", "hi", "delivered", kNow - 5};
  const Case cases[] = {
      {"a contact's text is stored, shown and answered",
       text,
       facts(),
       {InsertMessage{stored, false}, kHandled},
       {events::kMessage},
       Ack::after_save,
       true},
      {"a stranger's text is kept under a stranger's bounds",
       text,
       facts({}, false),
       {InsertMessage{stored, true}, kHandled},
       {events::kMessage},
       Ack::after_save,
       true},
      {"a text stored already is acknowledged and answered, not stored or shown again",
       text,
       facts({{"m1", row("in", "delivered")}}),
       {kHandled},
       {},
       Ack::after_save,
       true},
      {"an id of one of my own messages counts as stored",
       text,
       facts({{"m1", row("out", "sent")}}),
       {kHandled},
       {},
       Ack::after_save,
       true},
      {"without knowing whether it is stored, the session goes back",
       text,
       facts({{"m1", {RowLookup::unreadable, {}}}}),
       {},
       {},
       Ack::none,
       false,
       true},
      {"a stamp from the future is kept as the arrival",
       message(AppMessageType::ChatText, Value::object({{"text", "hi"}}), "m1", kNow + 60'000),
       facts(),
       {InsertMessage{{"m1", "in", "hi", "delivered", kNow}, false}, kHandled},
       {events::kMessage},
       Ack::after_save,
       true},
      {"a text without text is stored empty",
       message(AppMessageType::ChatText, Value::object()),
       facts(),
       {InsertMessage{{"m1", "in", "", "delivered", kNow - 5}, false}, kHandled},
       {events::kMessage},
       Ack::after_save,
       true},
  };
  for (const auto& c : cases) check(c);

  const Decision d = decide_message(text, facts());
  // Fatal on purpose: indexing events[0] below would be undefined if the list were empty.
  ASSERT_EQ(d.events.size(), 1u);
  EXPECT_EQ(d.events[0].second, events::message(kAccount, "m1", "hi", kNow - 5));
  // A text's own id is looked up, since that row tells whether it is stored already.
  EXPECT_EQ(ids_to_read(text), std::vector<std::string>{"m1"});
}

// Each body also carries a "text" field, so a pass shows that the placeholder is chosen by the
// message's type and the sent text is not used.
TEST(InboxDecision, ChatBodiesOfKindsNotShownYetArePlaceholders) {
  const struct {
    AppMessageType type;
    const char* body;
  } cases[] = {
      {AppMessageType::ChatImage, "[图片 类型消息，v0.2 支持]"},
      {AppMessageType::ChatVoice, "[语音 类型消息，v0.2 支持]"},
      {AppMessageType::ChatFile, "[文件 类型消息，v0.2 支持]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const Decision d =
        decide_message(message(c.type, Value::object({{"text", "ignored"}})), facts());
    ASSERT_FALSE(d.writes.empty());
    // The insert is expected first because the frame's record comes after the other writes.
    const auto* insert = std::get_if<InsertMessage>(&d.writes[0]);
    ASSERT_NE(insert, nullptr);
    EXPECT_EQ(insert->row.body, c.body);
  }
}

TEST(InboxDecision, Receipts) {
  // Takes any Value, so that a list can hold something other than strings, such as the 7 below.
  auto receipt = [](Value ids) {
    return message(AppMessageType::ChatReceipt, Value::object({{"read_ids", std::move(ids)}}));
  };
  // Only outgoing rows that are not retracted react. Writes and events are counted apart: for
  // {"a", "a"} on a delivered row the first mention gives AdvanceState and kAck, the second finds
  // the move already made and gives kAck alone. An id that cannot be used is skipped without
  // holding up the rest, and the frame is still recorded and acknowledged.
  const Case cases[] = {
      {"own messages move to read, each shown",
       receipt(Value::array({"a", "b"})),
       facts({{"a", row("out", "delivered")}, {"b", row("out", "sent")}}),
       {AdvanceState{"a", "read"}, AdvanceState{"b", "read"}, kHandled},
       {events::kAck, events::kAck},
       Ack::lazy},
      {"one read already is shown without a write",
       receipt(Value::array({"a"})),
       facts({{"a", row("out", "read")}}),
       {kHandled},
       {events::kAck},
       Ack::lazy},
      {"a retracted one, an incoming one, an absent or unreadable one and a non-id stay",
       receipt(Value::array({"r", "in", "gone", "bad", 7})),
       facts({{"r", row("out", "retracted")},
              {"in", row("in", "delivered")},
              {"bad", {RowLookup::unreadable, {}}}}),
       {kHandled},
       {},
       Ack::lazy},
      {"an id named twice moves once and is shown twice",
       receipt(Value::array({"a", "a"})),
       facts({{"a", row("out", "delivered")}}),
       {AdvanceState{"a", "read"}, kHandled},
       {events::kAck, events::kAck},
       Ack::lazy},
      {"no list at all",
       message(AppMessageType::ChatReceipt, Value::object()),
       facts(),
       {kHandled},
       {},
       Ack::lazy},
  };
  for (const auto& c : cases) check(c);

  const Decision d = decide_message(receipt(Value::array({"a"})), facts({{"a", row("out", "sent")}}));
  ASSERT_EQ(d.events.size(), 1u);
  EXPECT_EQ(d.events[0].second, events::ack("a", "read"));
  // The number is dropped and the order of the strings is kept.
  EXPECT_EQ(ids_to_read(receipt(Value::array({"a", 7, "b"}))),
            (std::vector<std::string>{"a", "b"}));
}

TEST(InboxDecision, EditsAndRetractions) {
  // Takes the whole body, so that a case can leave ref_id out.
  auto edit = [](Value body) { return message(AppMessageType::ChatEdit, std::move(body)); };
  auto retract = [](const char* ref) {
    return message(AppMessageType::ChatRetract, Value::object({{"ref_id", ref}}));
  };
  const Value to_t = Value::object({{"ref_id", "t"}, {"text", "new"}});
  // The target has to be an incoming row that is readable and not retracted; otherwise the frame
  // is recorded as handled and nothing else changes. An edit writes the body alone, so a row in
  // "read" stays there, while a retraction adds a state change after the body. A missing ref_id
  // leaves out both the frame's record and the acknowledgement.
  const Case cases[] = {
      {"an edit of the sender's message changes its body",
       edit(to_t),
       facts({{"t", row("in", "delivered")}}),
       {UpdateBody{"t", "new"}, kHandled},
       {events::kEdit},
       Ack::after_save},
      {"a retraction changes its body and its state",
       retract("t"),
       facts({{"t", row("in", "delivered")}}),
       {UpdateBody{"t", events::kRetractedBody}, AdvanceState{"t", "retracted"}, kHandled},
       {events::kEdit},
       Ack::after_save},
      {"an edit never moves a state back",
       edit(to_t),
       facts({{"t", row("in", "read")}}),
       {UpdateBody{"t", "new"}, kHandled},
       {events::kEdit},
       Ack::after_save},
      {"an edit of my own message changes nothing",
       edit(to_t),
       facts({{"t", row("out", "delivered")}}),
       {kHandled},
       {},
       Ack::after_save},
      {"an edit of a retracted message changes nothing",
       edit(to_t),
       facts({{"t", row("in", "retracted")}}),
       {kHandled},
       {},
       Ack::after_save},
      {"an edit of an absent or unreadable message changes nothing",
       retract("t"),
       facts({{"t", {RowLookup::unreadable, {}}}}),
       {kHandled},
       {},
       Ack::after_save},
      {"without ref_id nothing is written or acknowledged",
       edit(Value::object({{"text", "x"}})),
       facts(),
       {},
       {},
       Ack::none},
  };
  for (const auto& c : cases) check(c);

  const Decision d = decide_message(retract("t"), facts({{"t", row("in", "delivered")}}));
  ASSERT_EQ(d.events.size(), 1u);
  // Edits and retractions share the kEdit name, so the payload is what tells them apart. It
  // repeats the same body constant that the retraction writes to the row.
  EXPECT_EQ(d.events[0].second,
            events::edit_received(kAccount, "t", events::kRetractedBody, true));
  EXPECT_EQ(ids_to_read(edit(to_t)), std::vector<std::string>{"t"});
  // With no ref_id there is no row to look up, which agrees with the case above that writes
  // nothing.
  EXPECT_TRUE(ids_to_read(edit(Value::object())).empty());
}

TEST(InboxDecision, ProfileTypingAndSignals) {
  auto profile = [](Value body) { return message(AppMessageType::SysProfile, std::move(body)); };
  // Ten characters over the bound: 40 go in and the case below expects 30 to be stored.
  const std::string long_name(40, 'n');
  const Case cases[] = {
      {"a nickname is stored and shown",
       profile(Value::object({{"nickname", "Bob"}})),
       facts(),
       {SetNickname{"Bob"}, kHandled},
       {events::kProfile},
       Ack::after_save},
      {"a long one is cut to its first characters",
       profile(Value::object({{"nickname", long_name}})),
       facts(),
       {SetNickname{std::string(30, 'n')}, kHandled},
       {events::kProfile},
       Ack::after_save},
      {"direction controls go",
       profile(Value::object({{"nickname", "A\u202Eb"}})),
       facts(),
       {SetNickname{"Ab"}, kHandled},
       {events::kProfile},
       Ack::after_save},
      {"an empty or invisible one is shown, not stored",
       profile(Value::object({{"nickname", " \u200B "}})),
       facts(),
       {kHandled},
       {events::kProfile},
       Ack::after_save},
      {"none at all likewise",
       profile(Value::object()),
       facts(),
       {kHandled},
       {events::kProfile},
       Ack::after_save},
      {"typing is shown and rides the next save",
       message(AppMessageType::ChatTyping, Value::object()),
       facts(),
       {kHandled},
       {events::kTyping},
       Ack::lazy},
      {"a signal goes to the transfer",
       message(AppMessageType::RtcSignal, Value::object({{"kind", "offer"}})),
       facts(),
       {kHandled},
       {},
       Ack::after_save},
  };
  for (const auto& c : cases) check(c);

  const Decision empty = decide_message(profile(Value::object()), facts());
  ASSERT_EQ(empty.events.size(), 1u);
  // A missing nickname is reported as an empty string, not left out of the event.
  EXPECT_EQ(empty.events[0].second, events::profile(kAccount, ""));
  const Decision signal = decide_message(
      message(AppMessageType::RtcSignal, Value::object({{"kind", "offer"}})), facts());
  // check() does not look at the signal, so it is compared here: the message's body is handed on
  // unchanged, with no event for it.
  EXPECT_EQ(signal.signal, Value::object({{"kind", "offer"}}));
  // Other kinds leave the signal unset; a profile stands for them here.
  EXPECT_FALSE(decide_message(profile(Value::object()), facts()).signal);
}

}  // namespace
}  // namespace qv::inbox
