// Row access for the commands: contacts, sealed sessions, messages with sealed bodies.
// Writers change the in-memory store only; the caller marks the change for the saver, which
// alone writes the store to disk.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/store/seal.hpp"
#include "app/store/store.hpp"

namespace qv {
struct Session;
}

namespace qv::db {

struct MessageRow {
  std::string mid;
  std::string dir;
  std::string body;  // plain text
  std::string state;
  std::uint64_t ts = 0;
  bool operator==(const MessageRow&) const = default;
};

// Inserts the contact, or changes only the nickname of an existing one.
DbResult<void> upsert_contact(Db& db, std::string_view account_id, std::string_view nickname);
DbResult<void> set_peer_nickname(Db& db, std::string_view account_id,
                                 std::string_view peer_nickname);
DbResult<void> set_contact_device_id(Db& db, std::string_view account_id,
                                     std::string_view device_id);
// Stores the session sealed; nothing is stored for an account id that is not a contact.
DbResult<void> save_session(Db& db, std::string_view account_id, KeyView key,
                            const Session& session);
// A message whose mid is stored already in that conversation is left as it is.
DbResult<void> insert_message(Db& db, const MessageRow& row, std::string_view account_id,
                              KeyView key);
DbResult<void> update_message_body(Db& db, std::string_view mid, std::string_view body,
                                   KeyView key);
DbResult<void> update_message_state(Db& db, std::string_view mid, std::string_view state);
// The same within one conversation.
DbResult<void> update_message_body(Db& db, std::string_view account_id, std::string_view mid,
                                   std::string_view body, KeyView key);
DbResult<void> update_message_state(Db& db, std::string_view account_id, std::string_view mid,
                                    std::string_view state);
// Sets a kv row, replacing its value.
DbResult<void> kv_put(Db& db, std::string_view key, std::span<const std::uint8_t> value);

// The frames handled (acknowledged, their effect stored) by the account that sent them, so
// that one delivered again is acknowledged and changes nothing. Each account keeps its newest
// kHandledMidsMax, and beyond them those of its incoming messages still stored under the
// frame's mid; records under no account ('') are those of an older store and of strangers
// since dropped, the newest kHandledMidsMax of them.
inline constexpr std::int64_t kHandledMidsMax = 512;
// Whether `mid` was handled from `account_id`, or from no account in particular; with no
// account (a device that names none), only the latter.
DbResult<bool> frame_handled(Db& db, std::optional<std::string_view> account_id,
                             std::string_view mid);
DbResult<void> note_handled_frame(Db& db, std::string_view account_id, std::string_view mid);
// A stranger's records beyond its newest kHandledMidsMax whose message is gone go.
DbResult<void> forget_unkept_handled_frames(Db& db, std::string_view account_id);
// The initial headers ("ik:ek") that started a session with the account (a replayed one never
// replaces a session), the newest kAcceptedHeadersMax per account, so that no other account's
// traffic pushes them out.
inline constexpr std::int64_t kAcceptedHeadersMax = 256;
DbResult<bool> header_accepted(Db& db, std::string_view account_id, std::string_view header);
DbResult<void> note_accepted_header(Db& db, std::string_view account_id, std::string_view header);
DbResult<void> forget_accepted_header(Db& db, std::string_view account_id, std::string_view header);

// Keeps only the newest `keep` messages of the conversation; the oldest go.
DbResult<void> keep_newest_messages(Db& db, std::string_view account_id, std::int64_t keep);

// Strangers (accounts that are not contacts) and their messages, each stored with the
// identity key `ikdh` it arrived under, which no contact's message has; the stranger counts
// as heard from at its newest message.
DbResult<void> insert_stranger_message(Db& db, const MessageRow& row, std::string_view account_id,
                                       KeyView key, std::span<const std::uint8_t> ikdh);
DbResult<std::int64_t> count_stranger_messages(Db& db);
// The stranger heard from longest ago other than `except`; none when there is no other.
DbResult<std::optional<std::string>> stranger_heard_longest_ago(Db& db, std::string_view except);
// Deletes a stranger's messages and accepted headers (none once it is a contact) and its
// place in that order; its handled frames go under no account.
DbResult<void> forget_stranger(Db& db, std::string_view account_id);
// Once the account is a contact: its messages from before that came under another key go,
// the others become the contact's own.
DbResult<void> keep_messages_under(Db& db, std::string_view account_id,
                                   std::span<const std::uint8_t> ikdh);

// Where a message is stored, without opening its body.
struct MessageInfo {
  std::string account_id;
  std::string dir;
  std::string state;
};
DbResult<std::optional<MessageInfo>> find_message(Db& db, std::string_view mid);
// A message that this device sent, by its id.
DbResult<std::optional<MessageInfo>> find_own_message(Db& db, std::string_view mid);
// The same within one conversation.
DbResult<std::optional<MessageInfo>> find_message_of(Db& db, std::string_view account_id,
                                                     std::string_view mid);
// The conversation's outgoing messages in state "queued", oldest first, found by their state
// alone (the rest of the history is not opened); rows that do not open are left out.
DbResult<std::vector<MessageRow>> queued_out_messages(Db& db, std::string_view account_id,
                                                      KeyView key);
// Every outgoing message still "sent" (handed to a connection that ended before the node
// answered for it) becomes "queued"; gives (account id, mid) of each.
DbResult<std::vector<std::pair<std::string, std::string>>> requeue_sent_messages(Db& db);
// A contact's stored device id; none when there is no such contact.
DbResult<std::optional<std::string>> contact_device_id(Db& db, std::string_view account_id);

// One conversation, oldest first; rows that do not read or open under `key` are left out.
// Fails only with "prepare messages" or "query messages".
DbResult<std::vector<MessageRow>> load_messages(Db& db, std::string_view account_id, KeyView key);

}  // namespace qv::db
