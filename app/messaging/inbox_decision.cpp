#include "app/messaging/inbox_decision.hpp"

#include <algorithm>

#include "app/messaging/event_builders.hpp"
#include "app/messaging/message_state.hpp"
#include "app/messaging/message_text.hpp"
#include "app/platform/text.hpp"

namespace qv::inbox {

namespace {

std::string placeholder(const char* word) {
  return std::string("[") + word + " 类型消息，v0.2 支持]";
}

bool is_chat(AppMessageType t) {
  return t == AppMessageType::ChatText || t == AppMessageType::ChatImage ||
         t == AppMessageType::ChatVoice || t == AppMessageType::ChatFile;
}

std::vector<std::string> read_ids(const AppMessage& m) {
  std::vector<std::string> ids;
  if (const json::Value* list = m.body.find("read_ids"); list && list->as_array())
    for (const json::Value& e : *list->as_array())
      if (const std::string* s = e.as_string()) ids.push_back(*s);
  return ids;
}

const RowLookup& lookup(const MessageFacts& f, const std::string& id) {
  static const RowLookup kAbsent;
  auto it = f.rows.find(id);
  return it == f.rows.end() ? kAbsent : it->second;
}

void on_chat(const AppMessage& m, const MessageFacts& f, Decision& d) {
  const RowLookup& found = lookup(f, m.id);
  // Without knowing whether the message is stored, nothing is acknowledged: the node delivers
  // it again.
  if (found.kind == RowLookup::unreadable) {
    d.put_back = true;
    d.ack = Ack::none;
    return;
  }
  // A message sent again (after the node had dropped it, or an acknowledgement was lost) is
  // acknowledged and answered, but stored and shown only once.
  if (found.kind == RowLookup::absent) {
    const std::string body = chat_body(m);
    // No message comes from the future: a stamp later than its arrival is kept as the arrival.
    const std::uint64_t ts = std::min(m.ts, f.now_ms);
    d.writes.push_back(InsertMessage{db::MessageRow{m.id, "in", body, "delivered", ts}, !f.contact});
    d.events.emplace_back(events::kMessage, events::message(f.account, m.id, body, ts));
  }
  d.receipt = true;
}

void on_receipt(const AppMessage& m, const MessageFacts& f, Decision& d) {
  d.ack = Ack::lazy;
  // States as the writes decided so far leave them: an id named twice sees its first move.
  std::map<std::string, std::string> states;
  for (const auto& id : read_ids(m)) {
    const RowLookup& found = lookup(f, id);
    if (found.kind != RowLookup::present || found.row.dir != "out") continue;
    auto [it, first] = states.try_emplace(id, found.row.state);
    (void)first;
    if (!state_may_move(it->second, "read")) continue;
    if (it->second != "read") {
      d.writes.push_back(AdvanceState{id, "read"});
      it->second = "read";
    }
    d.events.emplace_back(events::kAck, events::ack(id, "read"));
  }
}

void on_edit(const AppMessage& m, const MessageFacts& f, Decision& d) {
  auto ref = m.body.get_string("ref_id");
  if (!ref) {
    d.ack = Ack::none;
    return;
  }
  const RowLookup& found = lookup(f, *ref);
  // Only the sender's own messages change, and a retracted one no more.
  if (found.kind != RowLookup::present || found.row.dir != "in" || found.row.state == "retracted")
    return;
  const bool retract = m.type == AppMessageType::ChatRetract;
  const std::string body =
      retract ? events::kRetractedBody : m.body.get_string("text").value_or("");
  d.writes.push_back(UpdateBody{*ref, body});
  const char* state = retract ? "retracted" : "delivered";
  if (state_may_move(found.row.state, state) && found.row.state != state)
    d.writes.push_back(AdvanceState{*ref, state});
  d.events.emplace_back(events::kEdit, events::edit_received(f.account, *ref, body, retract));
}

void on_profile(const AppMessage& m, const MessageFacts& f, Decision& d) {
  std::string nickname;
  if (auto n = m.body.get_string("nickname"))
    nickname = first_chars(announced_nickname(*n), kPeerNicknameMaxChars);
  if (!nickname.empty()) d.writes.push_back(SetNickname{nickname});
  d.events.emplace_back(events::kProfile, events::profile(f.account, nickname));
}

}  // namespace

FrameStep decide_frame(const FrameFacts& facts) {
  // A frame handled before (delivered again after a crash between save and ack, or a lost
  // ack) is acknowledged before anything is opened: its keys are spent, and opening it again
  // could only fail or, for an initial envelope, start a session anew.
  if (facts.handled) return FrameStep::ack_repeat;
  return facts.stranger ? FrameStep::check_stranger : FrameStep::open;
}

std::string chat_body(const AppMessage& m) {
  switch (m.type) {
    case AppMessageType::ChatText:
      return m.body.get_string("text").value_or("");
    case AppMessageType::ChatImage:
      return placeholder("图片");
    case AppMessageType::ChatVoice:
      return placeholder("语音");
    default:
      return placeholder("文件");
  }
}

std::vector<std::string> ids_to_read(const AppMessage& m) {
  if (is_chat(m.type)) return {m.id};
  switch (m.type) {
    case AppMessageType::ChatReceipt:
      return read_ids(m);
    case AppMessageType::ChatEdit:
    case AppMessageType::ChatRetract:
      if (auto ref = m.body.get_string("ref_id")) return {*ref};
      return {};
    default:
      return {};
  }
}

Decision decide_message(const AppMessage& m, const MessageFacts& facts) {
  Decision d;
  switch (m.type) {
    case AppMessageType::ChatText:
    case AppMessageType::ChatImage:
    case AppMessageType::ChatVoice:
    case AppMessageType::ChatFile:
      on_chat(m, facts, d);
      break;
    case AppMessageType::ChatReceipt:
      on_receipt(m, facts, d);
      break;
    case AppMessageType::ChatEdit:
    case AppMessageType::ChatRetract:
      on_edit(m, facts, d);
      break;
    case AppMessageType::ChatTyping:
      // What nobody waits for in person rides the next save.
      d.events.emplace_back(events::kTyping, events::typing(facts.account));
      d.ack = Ack::lazy;
      break;
    case AppMessageType::SysProfile:
      on_profile(m, facts, d);
      break;
    case AppMessageType::RtcSignal:
      d.signal = m.body;
      break;
  }
  // Whatever the kind, an acknowledged frame is recorded with its effect: its repeat is then
  // found by the same record.
  if (d.ack != Ack::none) d.writes.push_back(NoteHandled{facts.frame_mid});
  return d;
}

}  // namespace qv::inbox
