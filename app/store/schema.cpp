#include "app/store/schema.hpp"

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
    "CREATE TABLE IF NOT EXISTS kv(k TEXT PRIMARY KEY, v BLOB);";
// The node's acknowledgements name an own message by its id alone.
constexpr const char* kMidIndex = "CREATE INDEX IF NOT EXISTS idx_msg_mid ON messages(mid);";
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

bool mids_unique_over_all(sqlite::Connection& conn) {
  auto st = conn.prepare("SELECT sql FROM sqlite_master WHERE type='table' AND name='messages'");
  if (!st) return false;
  auto step = st->step();
  if (!step || *step != sqlite::Step::Row) return false;
  auto sql = st->column_text(0);
  return sql && sql->find("mid TEXT NOT NULL UNIQUE") != std::string::npos;
}

}  // namespace

Result<void, std::string> create_schema(sqlite::Connection& conn) {
  TRY_VOID(conn.exec(kSchema));
  if (mids_unique_over_all(conn)) {
    if (auto rebuilt = conn.exec(kMessagesPerAccount); !rebuilt) {
      (void)conn.exec("ROLLBACK");
      return rebuilt;
    }
  }
  TRY_VOID(conn.exec(kMidIndex));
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
  auto st = conn.prepare("SELECT v FROM kv WHERE k=?1");
  if (!st || !st->bind_text(1, key)) return std::nullopt;
  auto step = st->step();
  if (!step || *step != sqlite::Step::Row) return std::nullopt;
  return st->column_blob(0);
}

}  // namespace qv::db
