#include "app/store/schema.hpp"

#include <map>

#include "core/encoding.hpp"
#include "core/identity/keys.hpp"

namespace qv::db {

namespace {

// The messages table's columns: new stores create it so, older ones are rebuilt into it.
#define QV_MESSAGES_COLUMNS                \
  "seq INTEGER PRIMARY KEY AUTOINCREMENT, " \
  "account_id TEXT NOT NULL, "              \
  "dir TEXT NOT NULL, "                     \
  "mid TEXT NOT NULL, "                     \
  "body_enc BLOB NOT NULL, "                \
  "state TEXT NOT NULL, "                   \
  "ts INTEGER NOT NULL, "                   \
  "UNIQUE(account_id, mid));"

constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS contacts("
    "account_id TEXT PRIMARY KEY, "
    "nickname TEXT NOT NULL, "
    "device_id TEXT NOT NULL DEFAULT '', "
    "session_enc BLOB, "
    "created_at INTEGER NOT NULL);"
    "CREATE TABLE IF NOT EXISTS messages("
    QV_MESSAGES_COLUMNS
    "CREATE INDEX IF NOT EXISTS idx_msg_account ON messages(account_id, seq);"
    "CREATE TABLE IF NOT EXISTS kv(k TEXT PRIMARY KEY, v BLOB);"
    // `seq` is one past the largest (no counter to journal): a new record still comes after
    // every one left.
    "CREATE TABLE IF NOT EXISTS handled_frames(seq INTEGER PRIMARY KEY, "
    "account_id TEXT NOT NULL, mid TEXT NOT NULL, UNIQUE(account_id, mid));"
    "CREATE INDEX IF NOT EXISTS idx_handled_account ON handled_frames(account_id, seq);"
    "CREATE TABLE IF NOT EXISTS accepted_headers(account_id TEXT NOT NULL, header TEXT NOT NULL, "
    "seq INTEGER NOT NULL, PRIMARY KEY(account_id, header));"
    "CREATE INDEX IF NOT EXISTS idx_accepted_seq ON accepted_headers(account_id, seq);";
// The node's acknowledgements name an own message by its id alone.
constexpr const char* kMidIndex = "CREATE INDEX IF NOT EXISTS idx_msg_mid ON messages(mid);";
// A contact coming online asks for its queued outgoing texts: a few rows, found without
// walking the conversation. Made on every open, so older stores get it too.
constexpr const char* kQueuedIndex =
    "CREATE INDEX IF NOT EXISTS idx_msg_queued_out ON messages(account_id, seq) "
    "WHERE dir='out' AND state='queued';";
// Strangers' messages, the only ones with an `ikdh`, are counted without the rest, and each
// stranger's newest one (`heard`) orders them for the bound over all of them.
constexpr const char* kStrangers =
    "CREATE INDEX IF NOT EXISTS idx_msg_stranger ON messages(account_id, seq) "
    "WHERE ikdh IS NOT NULL;"
    "CREATE TABLE IF NOT EXISTS strangers(account_id TEXT PRIMARY KEY, heard INTEGER NOT NULL);"
    "CREATE INDEX IF NOT EXISTS idx_strangers_heard ON strangers(heard);";

// A message id is unique within its conversation only: one account's ids cannot hide
// another's. Older stores made it unique over all conversations; their table is rebuilt.
constexpr const char* kMessagesPerAccount =
    "BEGIN;"
    "CREATE TABLE messages_by_account("
    QV_MESSAGES_COLUMNS
    "INSERT INTO messages_by_account(seq, account_id, dir, mid, body_enc, state, ts) "
    "SELECT seq, account_id, dir, mid, body_enc, state, ts FROM messages;"
    "DROP TABLE messages;"
    "ALTER TABLE messages_by_account RENAME TO messages;"
    "CREATE INDEX IF NOT EXISTS idx_msg_account ON messages(account_id, seq);"
    "COMMIT;";
#undef QV_MESSAGES_COLUMNS

bool table_exists(sqlite::Connection& conn, const char* name) {
  auto st = conn.prepare("SELECT 1 FROM sqlite_master WHERE type='table' AND name=?1");
  if (!st || !st->bind_text(1, name)) return false;
  auto step = st->step();
  return step && *step == sqlite::Step::Row;
}

bool mids_unique_over_all(sqlite::Connection& conn) {
  auto st = conn.prepare("SELECT sql FROM sqlite_master WHERE type='table' AND name='messages'");
  if (!st) return false;
  auto step = st->step();
  if (!step || *step != sqlite::Step::Row) return false;
  auto sql = st->column_text(0);
  return sql && sql->find("mid TEXT NOT NULL UNIQUE") != std::string::npos;
}

// The lines of a kv row, oldest first.
std::vector<std::string> kv_lines(sqlite::Connection& conn, std::string_view key) {
  std::vector<std::string> out;
  auto v = kv_get(conn, key);
  if (!v) return out;
  std::string_view rest(reinterpret_cast<const char*>(v->data()), v->size());
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    if (nl != 0) out.emplace_back(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
  }
  return out;
}

// The account that an accepted header "ik:ek" (both base64) belongs to; none when it does not
// read.
std::optional<std::string> header_account(std::string_view header) {
  const auto colon = header.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto ik = base64_decode(header.substr(0, colon));
  if (!ik || ik->size() != 32) return std::nullopt;
  return short_key_code(std::span<const std::uint8_t, 32>(ik->data(), 32));
}

Result<void, std::string> insert_row(sqlite::Connection& conn, std::string_view sql,
                                     std::initializer_list<std::string_view> texts,
                                     std::int64_t seq) {
  auto st = TRY(conn.prepare(sql));
  int i = 1;
  for (std::string_view t : texts) TRY_VOID(st.bind_text(i++, t));
  TRY_VOID(st.bind_int64(i, seq));
  return st.run();
}

}  // namespace

Result<bool, std::string> move_kv_lists(sqlite::Connection& conn) {
  const auto mids = kv_lines(conn, "handled_mids");
  const auto headers = kv_lines(conn, "accepted_initials");
  const bool had_mids = kv_get(conn, "handled_mids").has_value();
  const bool had_headers = kv_get(conn, "accepted_initials").has_value();
  if (!had_mids && !had_headers) return false;
  TRY_VOID(conn.exec("BEGIN"));
  auto moved = [&]() -> Result<void, std::string> {
    // The list named no account: its mids count as handled whoever sends them again.
    for (const auto& mid : mids) {
      auto st = TRY(conn.prepare(
          "INSERT OR IGNORE INTO handled_frames(account_id, mid) VALUES('', ?1)"));
      TRY_VOID(st.bind_text(1, mid));
      TRY_VOID(st.run());
    }
    std::map<std::string, std::int64_t> per_account;
    for (const auto& header : headers) {
      auto account = header_account(header);
      if (!account) continue;
      TRY_VOID(insert_row(conn,
                          "INSERT OR IGNORE INTO accepted_headers(account_id, header, seq) "
                          "VALUES(?1, ?2, ?3)",
                          {*account, header}, ++per_account[*account]));
    }
    TRY_VOID(conn.exec("DELETE FROM kv WHERE k IN ('handled_mids', 'accepted_initials')"));
    return conn.exec("COMMIT");
  }();
  if (!moved) {
    (void)conn.exec("ROLLBACK");
    return err(std::move(moved).error());
  }
  return true;
}

Result<bool, std::string> move_handled_mids(sqlite::Connection& conn) {
  if (!table_exists(conn, "handled_mids")) return false;
  // Older stores found a repeated chat message by its stored row, under the message's id;
  // those messages now count as handled frames of their own, and so do the mids the table
  // held, under no account (it named none). The oldest go first, as they came.
  constexpr const char* kMove =
      "BEGIN;"
      "INSERT OR IGNORE INTO handled_frames(account_id, mid) "
      "SELECT account_id, mid FROM messages WHERE dir='in' ORDER BY seq;"
      "INSERT OR IGNORE INTO handled_frames(account_id, mid) "
      "SELECT '', mid FROM handled_mids ORDER BY seq;"
      "DROP TABLE handled_mids;"
      "COMMIT;";
  if (auto moved = conn.exec(kMove); !moved) {
    (void)conn.exec("ROLLBACK");
    return err(std::move(moved).error());
  }
  return true;
}

Result<void, std::string> create_schema(sqlite::Connection& conn) {
  // A store from before handled_frames keeps its handled mids in the table below until the
  // journal was replayed onto it (its records name that table); move_handled_mids then moves
  // them. One with no such table yet gets an empty one, so that its messages move too.
  const bool older = table_exists(conn, "messages") && !table_exists(conn, "handled_frames");
  TRY_VOID(conn.exec(kSchema));
  if (older)
    TRY_VOID(conn.exec(
        "CREATE TABLE IF NOT EXISTS handled_mids(mid TEXT PRIMARY KEY, seq INTEGER NOT NULL)"));
  if (mids_unique_over_all(conn)) {
    if (auto rebuilt = conn.exec(kMessagesPerAccount); !rebuilt) {
      (void)conn.exec("ROLLBACK");
      return rebuilt;
    }
  }
  TRY_VOID(conn.exec(kMidIndex));
  TRY_VOID(conn.exec(kQueuedIndex));
  // Fails on every store that has the column already; that is expected, so the outcome is
  // not looked at.
  (void)conn.exec("ALTER TABLE contacts ADD COLUMN peer_nickname TEXT NOT NULL DEFAULT ''");
  // A stranger's message keeps the identity key it arrived under; older rows have none.
  (void)conn.exec("ALTER TABLE messages ADD COLUMN ikdh BLOB");
  TRY_VOID(conn.exec(kStrangers));
  return {};
}

Result<std::vector<ContactRow>, std::string> list_contacts_rows(sqlite::Connection& conn) {
  auto st = conn.prepare(
      "SELECT account_id, nickname, device_id, peer_nickname FROM contacts ORDER BY created_at");
  if (!st) return err(std::string("prepare contacts"));
  std::vector<ContactRow> rows;
  bool first = true;
  while (true) {
    auto step = st->step();
    if (!step) {
      if (first) return err(std::string("query contacts"));
      break;
    }
    first = false;
    if (*step == sqlite::Step::Done) break;
    auto a = st->column_text(0), n = st->column_text(1), d = st->column_text(2),
         p = st->column_text(3);
    if (a && n && d && p)
      rows.push_back({std::move(*a), std::move(*n), std::move(*d), std::move(*p)});
  }
  return rows;
}

std::optional<Bytes> kv_get(sqlite::Connection& conn, std::string_view key) {
  auto st = conn.prepare_cached("SELECT v FROM kv WHERE k=?1");
  if (!st || !st->bind_text(1, key)) return std::nullopt;
  auto step = st->step();
  if (!step || *step != sqlite::Step::Row) return std::nullopt;
  return st->column_blob(0);
}

}  // namespace qv::db
