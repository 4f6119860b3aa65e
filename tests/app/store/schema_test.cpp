/*
 * Runs the schema code against in-memory SQLite databases: making the tables, bringing older
 * layouts up to date and moving older lists into tables of their own. The cases for older stores
 * build the old state by hand with plain SQL, run create_schema, and then, where rows have to
 * change tables, the move function. A move returns true when it moved something and false when it
 * found nothing, and the tests use that to show that a second run does nothing. Results are read
 * back with plain SQL or through the row functions.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <span>
#include <string>
#include <vector>

#include "app/store/schema.hpp"
#include "app/store/sqlite.hpp"

namespace qv::db {
namespace {

// Each call opens a new, empty database that lives as long as its connection, so no rows pass from
// one test or loop round to the next.
sqlite::Connection memory() {
  return sqlite::Connection::open_memory().value();
}

std::vector<std::string> columns(sqlite::Connection& c, const char* table) {
  // The table name is joined into the SQL text, so it must be a plain name without quotes; the
  // callers pass literals. A table that does not exist gives an empty list, not an error.
  auto st = c.prepare(std::string("SELECT name FROM pragma_table_info('") + table + "')").value();
  std::vector<std::string> out;
  while (st.step().value() == sqlite::Step::Row) out.push_back(*st.column_text(0));
  return out;
}

TEST(Schema, CreatesTablesOnceAndAgain) {
  auto c = memory();
  ASSERT_TRUE(create_schema(c).ok());
  // The second call meets the tables made by the first and must still succeed.
  ASSERT_TRUE(create_schema(c).ok());
  // The order of the columns is compared too. peer_nickname comes last, which is also where ALTER
  // TABLE ADD COLUMN puts a new column in an older table.
  EXPECT_EQ(columns(c, "contacts"),
            (std::vector<std::string>{"account_id", "nickname", "device_id", "session_enc",
                                      "created_at", "peer_nickname"}));
  EXPECT_EQ(columns(c, "messages"), (std::vector<std::string>{"seq", "account_id", "dir", "mid",
                                                              "body_enc", "state", "ts",
                                                              "ikdh"}));
  EXPECT_EQ(columns(c, "kv"), (std::vector<std::string>{"k", "v"}));
  auto idx = c.prepare("SELECT 1 FROM sqlite_master WHERE name='idx_msg_account'").value();
  EXPECT_EQ(idx.step().value(), sqlite::Step::Row);
}

// Older stores kept the handled mids and the accepted headers as kv rows of lines; they move
// into their tables once, in order, lines that do not read left out, and the rows go.
TEST(Schema, KvListsOfOlderStoresMoveIntoTheirTables) {
  auto c = memory();
  ASSERT_TRUE(create_schema(c).ok());
  EXPECT_FALSE(move_kv_lists(c).value()) << "nothing to move";
  // ik = 32 bytes of 0x01 and of 0x02, base64.
  const std::string ik1 = "AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE=";
  const std::string ik2 = "AgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgI=";
  auto put = [&](const char* k, const std::string& v) {
    auto st = c.prepare("INSERT INTO kv(k, v) VALUES(?1, ?2)").value();
    ASSERT_TRUE(st.bind_text(1, k).ok());
    // Bound as a blob because kv_get returns nothing for a value stored as text. The span points
    // into v, which lives until the statement has run.
    ASSERT_TRUE(st.bind_blob(2, std::span<const std::uint8_t>(
                                    reinterpret_cast<const std::uint8_t*>(v.data()), v.size()))
                    .ok());
    ASSERT_TRUE(st.run().ok());
  };
  put("handled_mids", "m1\nm2\nm3");
  // Four lines, of which the second must be dropped. The last has no newline after it and must
  // still be read.
  put("accepted_initials", ik1 + ":e1\n" + "not a header\n" + ik2 + ":e2\n" + ik1 + ":e3");
  ASSERT_TRUE(move_kv_lists(c).value());
  EXPECT_FALSE(kv_get(c, "handled_mids"));
  EXPECT_FALSE(kv_get(c, "accepted_initials"));
  auto rows = [&](const char* sql) {
    std::vector<std::string> out;
    auto st = c.prepare(sql).value();
    while (st.step().value() == sqlite::Step::Row) out.push_back(*st.column_text(0));
    return out;
  };
  // The old list named no account, so the mids move under an empty account id; the brackets make
  // that visible as "[]".
  EXPECT_EQ(rows("SELECT '[' || account_id || '] ' || mid || ' ' || seq FROM handled_frames "
                 "ORDER BY seq"),
            (std::vector<std::string>{"[] m1 1", "[] m2 2", "[] m3 3"}));
  // The account id is derived from the key before the colon, and seq counts within one account:
  // the two ik1 lines get 1 and 2 although an ik2 line stood between them, and the dropped line
  // uses up no number.
  EXPECT_EQ(rows("SELECT account_id || ' ' || header || ' ' || seq FROM accepted_headers "
                 "ORDER BY account_id, seq"),
            (std::vector<std::string>{"OLGW-5BBC " + ik1 + ":e1 1", "OLGW-5BBC " + ik1 + ":e3 2",
                                      "OWDX-XNA5 " + ik2 + ":e2 1"}));
  EXPECT_FALSE(move_kv_lists(c).value()) << "moved once";
}

// Older stores found a text's repeat by its stored incoming row and other frames by a table
// of mids naming no account; they become handled frames once, after the journal (which may
// name the older table) was replayed: the incoming messages under their account, the mids
// under none. A store from before that table moves its messages all the same.
TEST(Schema, HandledMidsOfOlderStoresBecomeHandledFrames) {
  // Expected frames are written as account, space, mid. m1 is listed twice because A and B each
  // received it, and the outgoing m2 is not listed at all. The mids from the old table have an
  // empty account, hence the leading space, and come after the messages.
  const struct {
    const char* name;
    bool with_table;
    std::vector<std::string> frames;
  } cases[] = {
      {"with a table of mids", true, {"A m1", "B m1", " h1", " h2"}},
      {"from before the table", false, {"A m1", "B m1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto conn = memory();
    ASSERT_TRUE(conn.exec("CREATE TABLE messages(seq INTEGER PRIMARY KEY AUTOINCREMENT, "
                          "account_id TEXT NOT NULL, dir TEXT NOT NULL, mid TEXT NOT NULL, "
                          "body_enc BLOB NOT NULL, state TEXT NOT NULL, ts INTEGER NOT NULL, "
                          "UNIQUE(account_id, mid));"
                          "INSERT INTO messages(account_id, dir, mid, body_enc, state, ts) VALUES"
                          "('A','in','m1',x'00','read',1),('A','out','m2',x'00','sent',2),"
                          "('B','in','m1',x'00','delivered',3);")
                    .ok());
    if (c.with_table) {
      // Inserted against their seq, h2 with 9 before h1 with 4, so that the expected h1, h2 proves
      // that the move sorts by the old seq.
      ASSERT_TRUE(conn.exec("CREATE TABLE handled_mids(mid TEXT PRIMARY KEY, seq INTEGER NOT NULL);"
                            "INSERT INTO handled_mids VALUES('h2', 9), ('h1', 4);")
                      .ok());
    }
    ASSERT_TRUE(create_schema(conn).ok());
    // True in both cases: the incoming messages alone are enough to move, with no handled_mids
    // table there.
    ASSERT_TRUE(move_handled_mids(conn).value());
    std::vector<std::string> frames;
    auto st = conn.prepare("SELECT account_id || ' ' || mid FROM handled_frames ORDER BY seq").value();
    while (st.step().value() == sqlite::Step::Row) frames.push_back(*st.column_text(0));
    EXPECT_EQ(frames, c.frames);
    EXPECT_FALSE(move_handled_mids(conn).value()) << "moved once";
    // Running create_schema again must not bring back whatever the move takes as the sign of work
    // still to do.
    ASSERT_TRUE(create_schema(conn).ok());
    EXPECT_FALSE(move_handled_mids(conn).value()) << "and not made again";
  }
  auto fresh = memory();
  ASSERT_TRUE(create_schema(fresh).ok());
  // An old store without handled_mids gave true above, so the missing table cannot be what tells a
  // new store from an old one.
  EXPECT_FALSE(move_handled_mids(fresh).value()) << "a new store has nothing to move";
}

// A message id is unique within one conversation only; an older store whose ids were unique
// over all conversations keeps every row, in order, and the numbering goes on after them.
TEST(Schema, MessageIdsAreUniquePerConversationAlsoInOlderStores) {
  for (bool older : {false, true}) {
    SCOPED_TRACE(older ? "older store" : "new store");
    auto c = memory();
    if (older) {
      // Here mid is unique over the whole table. The numbers 5 and 9 leave gaps, so rows that were
      // renumbered while being kept could not pass for untouched ones at the check against 9
      // below.
      ASSERT_TRUE(c.exec("CREATE TABLE messages(seq INTEGER PRIMARY KEY AUTOINCREMENT, "
                         "account_id TEXT NOT NULL, dir TEXT NOT NULL, mid TEXT NOT NULL UNIQUE, "
                         "body_enc BLOB NOT NULL, state TEXT NOT NULL, ts INTEGER NOT NULL);"
                         "INSERT INTO messages(seq, account_id, dir, mid, body_enc, state, ts) "
                         "VALUES(5,'A','in','m1',x'00','read',1),(9,'A','out','m2',x'00','sent',2);")
                      .ok());
    }
    ASSERT_TRUE(create_schema(c).ok());
    // OR IGNORE drops a conflicting row without an error, so exec succeeds either way and only the
    // rows read back show what happened. In the older store A's m1 is already there and is
    // ignored, while B's m1 must be added; were mid still unique by itself, B's row would vanish
    // too.
    const char* insert =
        "INSERT OR IGNORE INTO messages(account_id, dir, mid, body_enc, state, ts) "
        "VALUES('%s','in','m1',x'00','delivered',3)";
    for (const char* account : {"A", "B"}) {
      char sql[200];
      std::snprintf(sql, sizeof sql, insert, account);
      ASSERT_TRUE(c.exec(sql).ok());
    }
    auto st = c.prepare("SELECT seq, account_id, mid FROM messages ORDER BY seq").value();
    std::vector<std::string> rows;
    std::int64_t last = 0;
    while (st.step().value() == sqlite::Step::Row) {
      rows.push_back(*st.column_text(1) + *st.column_text(2));
      // With the rows ordered by seq, this ends as the highest number, that of B's m1.
      last = *st.column_int64(0);
    }
    EXPECT_EQ(columns(c, "messages").back(), "ikdh") << "the key a stranger's message came under";
    if (older) {
      EXPECT_EQ(rows, (std::vector<std::string>{"Am1", "Am2", "Bm1"}));
      EXPECT_GT(last, 9) << "numbered after the rows kept";
    } else {
      EXPECT_EQ(rows, (std::vector<std::string>{"Am1", "Bm1"}));
    }
  }
}

TEST(Schema, AddsPeerNicknameToOlderContacts) {
  auto c = memory();
  ASSERT_TRUE(c.exec("CREATE TABLE contacts(account_id TEXT PRIMARY KEY, nickname TEXT NOT NULL,"
                     " device_id TEXT NOT NULL DEFAULT '', session_enc BLOB,"
                     " created_at INTEGER NOT NULL);"
                     "INSERT INTO contacts(account_id, nickname, created_at) VALUES('B', 'b', 2);"
                     "INSERT INTO contacts(account_id, nickname, created_at) VALUES('A', 'a', 1);")
                  .ok());
  ASSERT_TRUE(create_schema(c).ok());
  // Rows written before the column existed must still be listed, with an empty text for it. A
  // comes before B although B was inserted first.
  EXPECT_EQ(list_contacts_rows(c).value(),
            (std::vector<ContactRow>{{"A", "a", "", ""}, {"B", "b", "", ""}}));
}

TEST(Schema, FailsWhenATableHasAnotherShape) {
  auto c = memory();
  // A contacts table of another shape makes the index statement of the batch fail.
  ASSERT_TRUE(c.exec("CREATE TABLE messages(x)").ok());
  // A table called messages is there, but without the columns that the rest of the schema needs;
  // that has to come back as a failed result.
  EXPECT_FALSE(create_schema(c).ok());
}

TEST(Schema, KvGetReadsOnlyBlobs) {
  auto c = memory();
  ASSERT_TRUE(create_schema(c).ok());
  ASSERT_TRUE(
      c.exec("INSERT INTO kv VALUES('blob', x'0102'), ('text', 'ab'), ('null', NULL)").ok());
  EXPECT_EQ(kv_get(c, "blob"), (Bytes{1, 2}));
  // A value of the wrong type, a NULL and a missing row all read as no value, so a caller cannot
  // tell them apart.
  for (const char* k : {"text", "null", "missing", "opk_next"}) {
    SCOPED_TRACE(k);
    EXPECT_FALSE(kv_get(c, k).has_value());
  }
}

TEST(Schema, ContactListSkipsRowsThatAreNotText) {
  auto c = memory();
  ASSERT_TRUE(create_schema(c).ok());
  // SQLite keeps x'00' as a blob even in a TEXT column, so B's nickname passes NOT NULL and yet is
  // not text.
  ASSERT_TRUE(
      c.exec("INSERT INTO contacts(account_id, nickname, created_at) VALUES('A', 'a', 1);"
             "INSERT INTO contacts(account_id, nickname, created_at) VALUES('B', x'00', 2);")
          .ok());
  // One unreadable row is left out and the call still succeeds, so it does not cost the user the
  // other contacts.
  EXPECT_EQ(list_contacts_rows(c).value(), (std::vector<ContactRow>{{"A", "a", "", ""}}));
}

}  // namespace
}  // namespace qv::db
