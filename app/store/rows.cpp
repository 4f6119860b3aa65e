/*
 * Reads and writes the store's contacts, messages, key-value pairs, strangers, handled frames and
 * accepted headers through prepared SQL statements. Message bodies and sessions are sealed with
 * the caller's key before they are bound; the message loaders open bodies again and skip rows that
 * do not read. Message order comes from seq, not from ts, and the pruning statements count back
 * from the newest seq. No function here begins a transaction, so when one of several statements
 * fails, the earlier ones stay done unless the caller's transaction undoes them.
 */
#include "app/store/rows.hpp"

#include <chrono>
#include <cstdio>
#include <limits>

#include "app/platform/utf8.hpp"
#include "core/crypto/secret.hpp"
#include "core/session/ratchet.hpp"

namespace qv::db {

namespace {

// A view, not a copy: the text behind `s` has to outlive the call that reads it.
std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::int64_t now_ms() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  // A system clock set before 1970 gives 0, since the loaders skip rows with a negative time.
  return ms < 0 ? 0 : static_cast<std::int64_t>(ms);
}

// Times are stored as SQLite's signed 64-bit integers.
std::int64_t as_sql_int(std::uint64_t v) {
  // A plain cast would turn 2^63 into a negative number, and the loaders would then skip the
  // message. Capped, it is stored as 2^63 - 1 and stays readable.
  return v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
             ? std::numeric_limits<std::int64_t>::max()
             : static_cast<std::int64_t>(v);
}

// Prepares and runs one statement with `bind` filling its parameters.
template <class Bind>
DbResult<void> run_statement(Db& db, std::string_view sql, Bind bind) {
  auto st = TRY(db.connection.prepare_cached(sql));
  // A bind that fails returns before the statement runs, so nothing is written.
  TRY_VOID(bind(st));
  return st.run();
}

}  // namespace

// For a known account only the nickname changes: the conflict branch leaves created_at and the
// other columns alone, and the time bound as ?3 goes unused.
DbResult<void> upsert_contact(Db& db, std::string_view account_id, std::string_view nickname) {
  return run_statement(db,
                      "INSERT INTO contacts(account_id, nickname, created_at) VALUES(?1,?2,?3)\n"
                      "      ON CONFLICT(account_id) DO UPDATE SET nickname=excluded.nickname",
                      [&](sqlite::Statement& st) -> DbResult<void> {
                        TRY_VOID(st.bind_text(1, account_id));
                        TRY_VOID(st.bind_text(2, nickname));
                        return st.bind_int64(3, now_ms());
                      });
}

DbResult<void> set_peer_nickname(Db& db, std::string_view account_id,
                                 std::string_view peer_nickname) {
  // An UPDATE that matches no row is no error in SQLite, so an unknown account changes nothing and
  // is not reported. The same holds for the other updates by account or mid below.
  return run_statement(db, "UPDATE contacts SET peer_nickname=?2 WHERE account_id=?1",
                      [&](sqlite::Statement& st) -> DbResult<void> {
                        TRY_VOID(st.bind_text(1, account_id));
                        return st.bind_text(2, peer_nickname);
                      });
}

DbResult<void> set_contact_device_id(Db& db, std::string_view account_id,
                                     std::string_view device_id) {
  return run_statement(db, "UPDATE contacts SET device_id=?2 WHERE account_id=?1",
                      [&](sqlite::Statement& st) -> DbResult<void> {
                        TRY_VOID(st.bind_text(1, account_id));
                        return st.bind_text(2, device_id);
                      });
}

DbResult<void> save_session(Db& db, std::string_view account_id, KeyView key,
                            const Session& session) {
  std::string json = session_to_json(session);
  // The result is kept unchecked until the JSON is wiped; returning early with TRY here would
  // leave the chain keys in memory when sealing fails.
  auto sealed = seal_bytes(key, bytes_of(json));
  // The session's JSON holds its chain keys.
  wipe(json);
  if (!sealed) return err(std::move(sealed).error());
  return run_statement(db, "UPDATE contacts SET session_enc=?2 WHERE account_id=?1",
                      [&](sqlite::Statement& st) -> DbResult<void> {
                        TRY_VOID(st.bind_text(1, account_id));
                        return st.bind_blob(2, *sealed);
                      });
}

// A message that clashes with a stored one under the table's uniqueness rules is ignored: the
// stored body, state and time stay, and the call still succeeds. The caller cannot tell from the
// result whether a row was added.
DbResult<void> insert_message(Db& db, const MessageRow& row, std::string_view account_id,
                              KeyView key) {
  auto sealed = TRY(seal_bytes(key, bytes_of(row.body)));
  return run_statement(db,
                      "INSERT OR IGNORE INTO messages(account_id, dir, mid, body_enc, state, ts)\n"
                      "      VALUES(?1,?2,?3,?4,?5,?6)",
                      [&](sqlite::Statement& st) -> DbResult<void> {
                        TRY_VOID(st.bind_text(1, account_id));
                        TRY_VOID(st.bind_text(2, row.dir));
                        TRY_VOID(st.bind_text(3, row.mid));
                        TRY_VOID(st.bind_blob(4, sealed));
                        TRY_VOID(st.bind_text(5, row.state));
                        return st.bind_int64(6, as_sql_int(row.ts));
                      });
}

// Matches on the mid alone, whichever account the row belongs to; the overload that also takes an
// account id narrows it to one. The two differ only in the number of string arguments, so a
// dropped or swapped argument can still compile.
DbResult<void> update_message_body(Db& db, std::string_view mid, std::string_view body,
                                   KeyView key) {
  auto sealed = TRY(seal_bytes(key, bytes_of(body)));
  return run_statement(db, "UPDATE messages SET body_enc=?2 WHERE mid=?1",
                      [&](sqlite::Statement& st) -> DbResult<void> {
                        TRY_VOID(st.bind_text(1, mid));
                        return st.bind_blob(2, sealed);
                      });
}

// Sets the state whatever it was before: no order of states is enforced here, so the caller
// decides which changes make sense.
DbResult<void> update_message_state(Db& db, std::string_view mid, std::string_view state) {
  return run_statement(db, "UPDATE messages SET state=?2 WHERE mid=?1",
                      [&](sqlite::Statement& st) -> DbResult<void> {
                        TRY_VOID(st.bind_text(1, mid));
                        return st.bind_text(2, state);
                      });
}

// The account is part of the match, so a row with the same mid under another account keeps its
// body. The new body is sealed before the statement is prepared, so a failed seal leaves the old
// one in place.
DbResult<void> update_message_body(Db& db, std::string_view account_id, std::string_view mid,
                                   std::string_view body, KeyView key) {
  auto sealed = TRY(seal_bytes(key, bytes_of(body)));
  return run_statement(db, "UPDATE messages SET body_enc=?3 WHERE account_id=?1 AND mid=?2",
                       [&](sqlite::Statement& st) -> DbResult<void> {
                         TRY_VOID(st.bind_text(1, account_id));
                         TRY_VOID(st.bind_text(2, mid));
                         return st.bind_blob(3, sealed);
                       });
}

// As with the body, the account limits the change to one conversation.
DbResult<void> update_message_state(Db& db, std::string_view account_id, std::string_view mid,
                                    std::string_view state) {
  return run_statement(db, "UPDATE messages SET state=?3 WHERE account_id=?1 AND mid=?2",
                       [&](sqlite::Statement& st) -> DbResult<void> {
                         TRY_VOID(st.bind_text(1, account_id));
                         TRY_VOID(st.bind_text(2, mid));
                         return st.bind_text(3, state);
                       });
}

// Replaces the whole value of an existing key. The bytes are stored as given, without sealing, so
// a value that needs it has to arrive sealed.
DbResult<void> kv_put(Db& db, std::string_view key, std::span<const std::uint8_t> value) {
  return run_statement(db, "INSERT OR REPLACE INTO kv(k, v) VALUES(?1,?2)",
                      [&](sqlite::Statement& st) -> DbResult<void> {
                        TRY_VOID(st.bind_text(1, key));
                        return st.bind_blob(2, value);
                      });
}

// With keep = 2 and seqs 3, 5 and 9 the subquery gives 9 and 5, and 3 is deleted. Both directions
// and all states count, queued messages too. keep = 0 deletes all of the account's messages; a
// negative LIMIT means no limit in SQLite, so nothing goes.
DbResult<void> keep_newest_messages(Db& db, std::string_view account_id, std::int64_t keep) {
  return run_statement(db,
                       "DELETE FROM messages WHERE account_id=?1 AND seq NOT IN\n"
                       "      (SELECT seq FROM messages WHERE account_id=?1 ORDER BY seq DESC LIMIT ?2)",
                       [&](sqlite::Statement& st) -> DbResult<void> {
                         TRY_VOID(st.bind_text(1, account_id));
                         return st.bind_int64(2, keep);
                       });
}

// Looks under the account and also under the empty account id, where forget_stranger moves the
// frames of a forgotten stranger. A repeat is thus still known after its account is gone.
DbResult<bool> frame_handled(Db& db, std::optional<std::string_view> account_id,
                             std::string_view mid) {
  auto st = TRY(db.connection.prepare_cached(
      "SELECT 1 FROM handled_frames WHERE mid=?1 AND account_id IN ('', ?2) LIMIT 1"));
  TRY_VOID(st.bind_text(1, mid));
  // Without an account both entries of the IN list are empty, so only the frames kept under no
  // account are searched.
  TRY_VOID(st.bind_text(2, account_id.value_or("")));
  return TRY(st.step()) == sqlite::Step::Row;
}

namespace {

// The account's record that its newest kHandledMidsMax have just pushed out goes, unless it
// names an incoming message still stored: that message's repeat is known as long as it is.
constexpr const char* kPushedOut =
    "DELETE FROM handled_frames WHERE seq = (SELECT seq FROM handled_frames WHERE account_id=?1\n"
    "      ORDER BY seq DESC LIMIT 1 OFFSET ?2)\n"
    "      AND NOT EXISTS (SELECT 1 FROM messages m WHERE m.account_id=?1\n"
    "                      AND m.mid=handled_frames.mid AND m.dir='in')";

// OFFSET skips the newest kHandledMidsMax records and names the one right behind them. Were the
// limit 3, seqs 1 to 4 would give 1. With no more records than the limit the subquery is NULL,
// which equals nothing, so no row goes.
DbResult<void> drop_pushed_out(Db& db, std::string_view account_id) {
  return run_statement(db, kPushedOut, [&](sqlite::Statement& st) -> DbResult<void> {
    TRY_VOID(st.bind_text(1, account_id));
    return st.bind_int64(2, kHandledMidsMax);
  });
}

}  // namespace

DbResult<void> note_handled_frame(Db& db, std::string_view account_id, std::string_view mid) {
  TRY_VOID(run_statement(
      db, "INSERT OR IGNORE INTO handled_frames(account_id, mid) VALUES(?1, ?2)",
      [&](sqlite::Statement& st) -> DbResult<void> {
        TRY_VOID(st.bind_text(1, account_id));
        return st.bind_text(2, mid);
      }));
  // Has to follow the insert, which is what pushes a record past the limit. At most one record
  // goes per call, enough to keep pace with one insert; records spared for a stored message are
  // left to forget_unkept_handled_frames.
  return drop_pushed_out(db, account_id);
}

// Goes through all records behind the newest kHandledMidsMax, not just the next one, and so
// catches those spared earlier for a message deleted since. Were the limit 3, seqs 1 to 5 would
// give 3 as the oldest kept, and 1 and 2 would go unless an incoming message still names them.
// With fewer records than the limit the subquery is NULL and nothing is deleted.
DbResult<void> forget_unkept_handled_frames(Db& db, std::string_view account_id) {
  return run_statement(
      db,
      "DELETE FROM handled_frames WHERE account_id=?1\n"
      "      AND seq < (SELECT seq FROM handled_frames WHERE account_id=?1\n"
      "                 ORDER BY seq DESC LIMIT 1 OFFSET ?2 - 1)\n"
      "      AND NOT EXISTS (SELECT 1 FROM messages m WHERE m.account_id=?1\n"
      "                      AND m.mid=handled_frames.mid AND m.dir='in')",
      [&](sqlite::Statement& st) -> DbResult<void> {
        TRY_VOID(st.bind_text(1, account_id));
        return st.bind_int64(2, kHandledMidsMax);
      });
}

// True only while the header is among those note_accepted_header still keeps; one pruned or
// forgotten counts as new again.
DbResult<bool> header_accepted(Db& db, std::string_view account_id, std::string_view header) {
  auto st = TRY(db.connection.prepare_cached(
      "SELECT 1 FROM accepted_headers WHERE account_id=?1 AND header=?2"));
  TRY_VOID(st.bind_text(1, account_id));
  TRY_VOID(st.bind_text(2, header));
  return TRY(st.step()) == sqlite::Step::Row;
}

// seq is numbered per account here, from 1 upwards, so one account's headers never push out
// another's. A header already noted is ignored and keeps its old seq: seeing it again does not
// make it newer.
DbResult<void> note_accepted_header(Db& db, std::string_view account_id, std::string_view header) {
  auto bind = [&](sqlite::Statement& st) -> DbResult<void> {
    TRY_VOID(st.bind_text(1, account_id));
    return st.bind_text(2, header);
  };
  TRY_VOID(run_statement(
      db,
      "INSERT OR IGNORE INTO accepted_headers(account_id, header, seq) VALUES(?1, ?2,\n"
      "      COALESCE((SELECT MAX(seq) FROM accepted_headers WHERE account_id=?1), 0) + 1)",
      bind));
  // Keeps the seqs above the highest minus the limit: with a highest of 10 and a limit of 3, those
  // up to 7 go and 8 to 10 stay. Gaps left by forget_accepted_header count too, so fewer than the
  // limit may remain.
  return run_statement(db,
                       "DELETE FROM accepted_headers WHERE account_id=?1 AND seq <=\n"
                       "      (SELECT MAX(seq) FROM accepted_headers WHERE account_id=?1) - ?2",
                       [&](sqlite::Statement& st) -> DbResult<void> {
                         TRY_VOID(st.bind_text(1, account_id));
                         return st.bind_int64(2, kAcceptedHeadersMax);
                       });
}

// Takes back a note_accepted_header, after which header_accepted says false for this header.
// Forgetting one that was never noted does nothing.
DbResult<void> forget_accepted_header(Db& db, std::string_view account_id,
                                      std::string_view header) {
  return run_statement(db, "DELETE FROM accepted_headers WHERE account_id=?1 AND header=?2",
                       [&](sqlite::Statement& st) -> DbResult<void> {
                         TRY_VOID(st.bind_text(1, account_id));
                         return st.bind_text(2, header);
                       });
}

// Stores the message as insert_message does, but with its `ikdh`. A value in that column is what
// count_stranger_messages counts and what keep_messages_under sorts by.
DbResult<void> insert_stranger_message(Db& db, const MessageRow& row, std::string_view account_id,
                                       KeyView key, std::span<const std::uint8_t> ikdh) {
  auto sealed = TRY(seal_bytes(key, bytes_of(row.body)));
  TRY_VOID(run_statement(
      db,
      "INSERT OR IGNORE INTO messages(account_id, dir, mid, body_enc, state, ts, ikdh)\n"
      "      VALUES(?1,?2,?3,?4,?5,?6,?7)",
      [&](sqlite::Statement& st) -> DbResult<void> {
        TRY_VOID(st.bind_text(1, account_id));
        TRY_VOID(st.bind_text(2, row.dir));
        TRY_VOID(st.bind_text(3, row.mid));
        TRY_VOID(st.bind_blob(4, sealed));
        TRY_VOID(st.bind_text(5, row.state));
        TRY_VOID(st.bind_int64(6, as_sql_int(row.ts)));
        return st.bind_blob(7, ikdh);
      }));
  // `heard` takes the account's highest message seq, so strangers are ordered by arrival and not
  // by the time a message claims. max(seq) yields a row even when the account has no messages;
  // HAVING drops it, so no stranger is recorded without one.
  return run_statement(
      db,
      "INSERT INTO strangers(account_id, heard)\n"
      "      SELECT ?1, max(seq) FROM messages WHERE account_id=?1 HAVING max(seq) IS NOT NULL\n"
      "      ON CONFLICT(account_id) DO UPDATE SET heard=excluded.heard",
      [&](sqlite::Statement& st) -> DbResult<void> { return st.bind_text(1, account_id); });
}

// A contact made by hand from a stranger (rename_contact) may still have rows with an `ikdh`:
// they are the contact's, never counted or dropped as a stranger's.
DbResult<std::int64_t> count_stranger_messages(Db& db) {
  auto st = TRY(db.connection.prepare_cached(
      "SELECT count(*) FROM messages WHERE ikdh IS NOT NULL\n"
      "      AND account_id NOT IN (SELECT account_id FROM contacts)"));
  // count(*) gives a row even for an empty table, so 0 here is only a fallback.
  if (TRY(st.step()) == sqlite::Step::Done) return std::int64_t{0};
  return st.column_int64(0).value_or(0);
}

// The lowest `heard` belongs to the stranger whose latest message arrived first. `except` lets the
// caller protect one account from being picked; the result is empty when no other stranger is
// left.
DbResult<std::optional<std::string>> stranger_heard_longest_ago(Db& db, std::string_view except) {
  auto st = TRY(db.connection.prepare_cached(
      "SELECT account_id FROM strangers WHERE account_id<>?1 ORDER BY heard LIMIT 1"));
  TRY_VOID(st.bind_text(1, except));
  if (TRY(st.step()) == sqlite::Step::Done) return std::optional<std::string>{};
  return st.column_text(0);
}

// For an account that is also a contact, only the strangers row goes: the other statements check
// the contacts table and leave its messages, headers and frames alone. In the last of them OR
// REPLACE settles a clash when the same mid is already kept under the empty account id, which
// would otherwise fail the update.
DbResult<void> forget_stranger(Db& db, std::string_view account_id) {
  // Its handled frames stay known for a while under no account: its devices are forgotten
  // too, and a repeat of its frames must still not be opened with spent keys.
  for (const char* sql : {"DELETE FROM messages WHERE account_id=?1\n"
                          "      AND NOT EXISTS (SELECT 1 FROM contacts WHERE account_id=?1)",
                          "DELETE FROM strangers WHERE account_id=?1",
                          "DELETE FROM accepted_headers WHERE account_id=?1\n"
                          "      AND NOT EXISTS (SELECT 1 FROM contacts WHERE account_id=?1)",
                          "UPDATE OR REPLACE handled_frames SET account_id='' WHERE account_id=?1\n"
                          "      AND NOT EXISTS (SELECT 1 FROM contacts WHERE account_id=?1)"})
    TRY_VOID(run_statement(db, sql, [&](sqlite::Statement& st) -> DbResult<void> {
      return st.bind_text(1, account_id);
    }));
  // The frames gathered under no account come from all forgotten strangers together and share one
  // limit. Were it 3, seqs 1 to 5 would give 2 at OFFSET 3, and 1 and 2 would go. Here no stored
  // message spares a record.
  return run_statement(
      db,
      "DELETE FROM handled_frames WHERE account_id=''\n"
      "      AND seq <= (SELECT seq FROM handled_frames WHERE account_id=''\n"
      "                  ORDER BY seq DESC LIMIT 1 OFFSET ?1)",
      [&](sqlite::Statement& st) -> DbResult<void> { return st.bind_int64(1, kHandledMidsMax); });
}

// Turns a stranger's messages into ordinary ones, keeping those that came under the given `ikdh`
// and deleting those under another. Rows without an `ikdh` are left as they are.
DbResult<void> keep_messages_under(Db& db, std::string_view account_id,
                                   std::span<const std::uint8_t> ikdh) {
  // Must come before the update below: once the column is cleared, messages under another `ikdh`
  // can no longer be told apart and would be kept.
  TRY_VOID(run_statement(
      db, "DELETE FROM messages WHERE account_id=?1 AND ikdh IS NOT NULL AND ikdh<>?2",
      [&](sqlite::Statement& st) -> DbResult<void> {
        TRY_VOID(st.bind_text(1, account_id));
        return st.bind_blob(2, ikdh);
      }));
  for (const char* sql : {"UPDATE messages SET ikdh=NULL WHERE account_id=?1 AND ikdh IS NOT NULL",
                          "DELETE FROM strangers WHERE account_id=?1"})
    TRY_VOID(run_statement(db, sql, [&](sqlite::Statement& st) -> DbResult<void> {
      return st.bind_text(1, account_id);
    }));
  return {};
}

// Searches by mid across all accounts and both directions. find_own_message narrows this to
// outgoing rows and find_message_of to one account.
DbResult<std::optional<MessageInfo>> find_message(Db& db, std::string_view mid) {
  auto st = TRY(
      db.connection.prepare_cached("SELECT account_id, dir, state FROM messages WHERE mid=?1"));
  TRY_VOID(st.bind_text(1, mid));
  if (TRY(st.step()) == sqlite::Step::Done) return std::optional<MessageInfo>{};
  auto a = st.column_text(0), d = st.column_text(1), s = st.column_text(2);
  // A row with a column that gives no text is reported as not found, not as an error.
  if (!a || !d || !s) return std::optional<MessageInfo>{};
  return std::optional<MessageInfo>{MessageInfo{std::move(*a), std::move(*d), std::move(*s)}};
}

// Only outgoing rows match, so an incoming message that carries the same mid cannot be taken for
// one of our own. If several accounts hold it, the one stored first wins.
DbResult<std::optional<MessageInfo>> find_own_message(Db& db, std::string_view mid) {
  auto st = TRY(db.connection.prepare_cached(
      "SELECT account_id, state FROM messages WHERE mid=?1 AND dir='out' ORDER BY seq LIMIT 1"));
  TRY_VOID(st.bind_text(1, mid));
  if (TRY(st.step()) == sqlite::Step::Done) return std::optional<MessageInfo>{};
  auto a = st.column_text(0), s = st.column_text(1);
  if (!a || !s) return std::optional<MessageInfo>{};
  return std::optional<MessageInfo>{MessageInfo{std::move(*a), "out", std::move(*s)}};
}

// The account in the result is the caller's own argument, since the query already matched on it.
DbResult<std::optional<MessageInfo>> find_message_of(Db& db, std::string_view account_id,
                                                     std::string_view mid) {
  auto st = TRY(db.connection.prepare_cached(
      "SELECT dir, state FROM messages WHERE account_id=?1 AND mid=?2"));
  TRY_VOID(st.bind_text(1, account_id));
  TRY_VOID(st.bind_text(2, mid));
  if (TRY(st.step()) == sqlite::Step::Done) return std::optional<MessageInfo>{};
  auto d = st.column_text(0), s = st.column_text(1);
  if (!d || !s) return std::optional<MessageInfo>{};
  return std::optional<MessageInfo>{
      MessageInfo{std::string(account_id), std::move(*d), std::move(*s)}};
}

// Returns the messages in the order they were stored, which is the order to send them in. Only the
// state 'queued' counts; requeue_sent_messages can bring sent ones back to it.
DbResult<std::vector<MessageRow>> queued_out_messages(Db& db, std::string_view account_id,
                                                      KeyView key) {
  auto st = TRY(db.connection.prepare_cached(
      "SELECT mid, body_enc, ts FROM messages\n"
      "      WHERE account_id=?1 AND dir='out' AND state='queued' ORDER BY seq"));
  TRY_VOID(st.bind_text(1, account_id));
  std::vector<MessageRow> rows;
  while (TRY(st.step()) == sqlite::Step::Row) {
    auto mid = st.column_text(0);
    auto body_enc = st.column_blob(1);
    auto ts = st.column_int64(2);
    // A damaged row is passed over so that the rest of the queue still loads. Its state is not
    // changed, so it is met again at the next call. The check on *ts also keeps the cast below
    // from turning a negative time into a huge one.
    if (!mid || !body_enc || !ts || *ts < 0) continue;
    auto body = open_sealed(key, *body_enc);
    if (!body || !platform::is_valid_utf8(*body)) continue;
    rows.push_back({std::move(*mid), "out", to_string(*body), "queued",
                    static_cast<std::uint64_t>(*ts)});
  }
  return rows;
}

// Moves every outgoing message in state 'sent' back to 'queued', for all accounts, and returns the
// account and mid of each so that the caller can follow up.
DbResult<std::vector<std::pair<std::string, std::string>>> requeue_sent_messages(Db& db) {
  auto st = TRY(db.connection.prepare(
      "UPDATE messages SET state='queued' WHERE dir='out' AND state='sent'\n"
      "      RETURNING account_id, mid"));
  std::vector<std::pair<std::string, std::string>> moved;
  // SQLite makes all the changes in the first step and then hands out the RETURNING rows one by
  // one; the loop runs to the end to collect them.
  while (TRY(st.step()) == sqlite::Step::Row) {
    auto account = st.column_text(0), mid = st.column_text(1);
    if (account && mid) moved.emplace_back(std::move(*account), std::move(*mid));
  }
  return moved;
}

// Empty both when there is no such contact and when its row gives no device id; callers cannot
// tell the two apart.
DbResult<std::optional<std::string>> contact_device_id(Db& db, std::string_view account_id) {
  auto st =
      TRY(db.connection.prepare_cached("SELECT device_id FROM contacts WHERE account_id=?1"));
  TRY_VOID(st.bind_text(1, account_id));
  if (TRY(st.step()) == sqlite::Step::Done) return std::optional<std::string>{};
  return st.column_text(0);
}

// Loads one account's conversation, both directions and all states, oldest first. Errors come back
// as fixed texts, not as SQLite's own message.
DbResult<std::vector<MessageRow>> load_messages(Db& db, std::string_view account_id, KeyView key) {
  auto st = db.connection.prepare_cached(
      "SELECT mid, dir, body_enc, state, ts FROM messages\n"
      "      WHERE account_id=?1 ORDER BY seq");
  if (!st) return err(std::string("prepare messages"));
  if (!st->bind_text(1, account_id)) return err(std::string("query messages"));
  std::vector<MessageRow> rows;
  bool first = true;
  while (true) {
    auto step = st->step();
    if (!step) {
      // A failure on the very first step is an error; on a later one the loop ends and the rows
      // read so far are returned as the result.
      if (first) return err(std::string("query messages"));
      break;
    }
    first = false;
    if (*step == sqlite::Step::Done) break;
    auto mid = st->column_text(0), dir = st->column_text(1), state = st->column_text(3);
    auto body_enc = st->column_blob(2);
    auto ts = st->column_int64(4);
    // One unreadable row does not hide the conversation: missing columns, a negative time, a body
    // that does not open under `key` or one that is not UTF-8 each skip just that row. The result
    // can therefore be shorter than the table.
    if (!mid || !dir || !state || !body_enc || !ts || *ts < 0) continue;
    auto body = open_sealed(key, *body_enc);
    if (!body || !platform::is_valid_utf8(*body)) continue;
    rows.push_back({std::move(*mid), std::move(*dir), to_string(*body), std::move(*state),
                    static_cast<std::uint64_t>(*ts)});
  }
  return rows;
}

}  // namespace qv::db
