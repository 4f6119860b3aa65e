// What one incoming frame leads to, as a function of the frame (or the message it opened to)
// and the few facts read from the store for it: the rows to write, the events, the automatic
// receipt, the acknowledgement and the file-transfer signal. No locks, no store, no clock:
// the inbound handlers read the facts, ask here, and carry the answer out.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "app/store/rows.hpp"
#include "core/json/value.hpp"
#include "core/protocol/app_message.hpp"

namespace qv::inbox {

// ---- Before the envelope is opened ----

struct FrameFacts {
  bool handled = false;   // a record of the frame's mid under the account it claims
  bool stranger = false;  // an initial envelope from an account that is not a contact
};
enum class FrameStep : std::uint8_t {
  ack_repeat,      // handled before: acknowledged once the store is saved, nothing opened
  check_stranger,  // opened only once the sender's key was checked against the node
  open,
};
FrameStep decide_frame(const FrameFacts& facts);

// ---- After it opened ----

// A stored message as the decision sees it.
struct RowFact {
  std::string dir;
  std::string state;
};
// What the store says about one message id: absent, there, or not readable.
struct RowLookup {
  enum Kind : std::uint8_t { absent, present, unreadable } kind = absent;
  RowFact row;
};

struct MessageFacts {
  std::string account;       // the sender, as the envelope opened
  std::string frame_mid;
  bool contact = false;      // the sender is a contact
  std::uint64_t now_ms = 0;  // the arrival, for stamps from the future
  // The rows of the sender's conversation named by the message (see ids_to_read).
  std::map<std::string, RowLookup> rows;
};

// The message ids whose rows the decision needs: a chat message's own id, an edit's ref_id,
// a receipt's read_ids.
std::vector<std::string> ids_to_read(const AppMessage& m);

struct InsertMessage {
  db::MessageRow row;
  bool stranger = false;  // kept under a stranger's bounds
  bool operator==(const InsertMessage&) const = default;
};
struct UpdateBody {
  std::string mid;
  std::string body;
  bool operator==(const UpdateBody&) const = default;
};
struct AdvanceState {
  std::string mid;
  std::string state;
  bool operator==(const AdvanceState&) const = default;
};
struct SetNickname {
  std::string nickname;
  bool operator==(const SetNickname&) const = default;
};
// The frame's record, so that its repeat is acknowledged and changes nothing.
struct NoteHandled {
  std::string frame_mid;
  bool operator==(const NoteHandled&) const = default;
};
using Write = std::variant<InsertMessage, UpdateBody, AdvanceState, SetNickname, NoteHandled>;

enum class Ack : std::uint8_t {
  none,        // the node delivers the frame again
  after_save,  // once a save holds the frame's rows; events and the receipt follow it
  lazy,        // rides the next save; the events go out in turn at once
};

struct Decision {
  // The facts could not be read: the session goes back as it was, nothing is written.
  bool put_back = false;
  std::vector<Write> writes;  // in order, in the same change as the opened session
  std::vector<std::pair<std::string, json::Value>> events;
  bool receipt = false;  // an automatic receipt for the message, sealed after the writes
  Ack ack = Ack::after_save;
  // File-transfer signalling for the transfer, handed over once the writes are kept.
  std::optional<json::Value> signal;
};

// Every acknowledged frame notes its mid last among the writes.
Decision decide_message(const AppMessage& m, const MessageFacts& facts);

// The body that a chat message of this kind is stored and shown with.
std::string chat_body(const AppMessage& m);

}  // namespace qv::inbox
