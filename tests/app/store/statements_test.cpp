/*
 * Tests the reuse of prepared statements on a connection, SQLite's memory statistics and the index
 * behind the lookup of queued outgoing messages. The cache cases share a small table t and reach
 * it mostly through value_of and insert, whose SQL texts are fixed, so that repeated calls ask for
 * the same kept statement. The index test works on a store file: it records the SQL that the row
 * function runs and asks SQLite for the plan of that same text.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "app/store/rows.hpp"
#include "app/store/schema.hpp"
#include "app/store/sqlite.hpp"
#include "app/store/store.hpp"
#include "tests/app/store/store_fixture.hpp"

namespace qv::sqlite {
namespace {

Connection table_of_two() {
  auto c = Connection::open_memory().value();
  // EXPECT and not ASSERT, since GoogleTest's ASSERT macros return without a value and cannot
  // stand in a function that returns one.
  EXPECT_TRUE(c.exec("CREATE TABLE t(k TEXT PRIMARY KEY, v TEXT NOT NULL);"
                     "INSERT INTO t VALUES('a','1'),('b','2');")
                  .ok());
  return c;
}

// The value of k, read through the kept statement; "none" for no row, "NULL" for a NULL.
std::string value_of(Connection& c, const char* k) {
  // The statement is given back when st goes out of scope, on the early returns as well, so calls
  // made one after another share it.
  auto st = c.prepare_cached("SELECT v FROM t WHERE k=?1");
  if (!st) return "error: " + st.error();
  if (k && !st->bind_text(1, k)) return "bind failed";
  auto step = st->step();
  if (!step) return "error: " + step.error();
  if (*step == Step::Done) return "none";
  return st->column_text(0).value_or("NULL");
}

SqlResult<void> insert(Connection& c, const char* k, const char* v) {
  auto st = TRY(c.prepare_cached("INSERT INTO t VALUES(?1,?2)"));
  TRY_VOID(st.bind_text(1, k));
  // A null v leaves ?2 unbound, which SQLite reads as NULL, and the NOT NULL column then refuses
  // the row.
  if (v) TRY_VOID(st.bind_text(2, v));
  return st.run();
}

struct CacheCase {
  const char* name;
  std::function<void(Connection&)> run;
};

// Each case ends with the connection it was given, or the one that replaced it, answering
// through its kept statements.
const std::vector<CacheCase> kCacheCases = {
    {"one statement per text, reused with new parameters",
     [](Connection& c) {
       EXPECT_EQ(value_of(c, "a"), "1");
       EXPECT_EQ(value_of(c, "b"), "2");
       EXPECT_EQ(value_of(c, "zz"), "none");
       EXPECT_EQ(c.cached_statements(), 1u);
     }},
    {"parameters of the last use are cleared",
     [](Connection& c) {
       // Binds "a" first, so that a binding kept by mistake would make the next call answer "1".
       EXPECT_EQ(value_of(c, "a"), "1");
       EXPECT_EQ(value_of(c, nullptr), "none") << "k stays unbound: NULL matches no row";
     }},
    {"a failed step leaves the statement usable",
     [](Connection& c) {
       // All three inserts use the same text. SQLite refuses to bind to a statement that was
       // stepped and not reset, so the third can only reuse it if the failed ones were reset.
       EXPECT_FALSE(insert(c, "a", "dup").ok()) << "primary key taken";
       EXPECT_FALSE(insert(c, "c", nullptr).ok()) << "NOT NULL";
       EXPECT_TRUE(insert(c, "c", "3").ok());
       EXPECT_EQ(value_of(c, "c"), "3");
     }},
    {"a read released half way holds no lock on the table",
     [](Connection& c) {
       {
         // Stops at the first of two rows, which leaves the read open. The DROP below would fail
         // with a locked table if the end of this block did not reset the statement.
         auto st = c.prepare_cached("SELECT k FROM t ORDER BY k").value();
         ASSERT_EQ(st.step().value(), Step::Row);
       }
       EXPECT_TRUE(c.exec("DROP TABLE t; CREATE TABLE t(v TEXT, k TEXT);"
                          "INSERT INTO t VALUES('9','a');")
                       .ok());
       EXPECT_EQ(value_of(c, "a"), "9") << "the kept statement follows the new table";
     }},
    {"the same text used while it is out gets a statement of its own",
     [](Connection& c) {
       auto outer = c.prepare_cached("SELECT v FROM t WHERE k=?1").value();
       ASSERT_TRUE(outer.bind_text(1, "a").ok());
       // Were the statement shared, this call would replace outer's parameter "a" with "b", and
       // outer would read "2".
       EXPECT_EQ(value_of(c, "b"), "2");
       ASSERT_EQ(outer.step().value(), Step::Row);
       EXPECT_EQ(outer.column_text(0), "1");
       EXPECT_EQ(c.cached_statements(), 1u);
     }},
    {"a statement outliving its connection, which was replaced, finalizes itself",
     [](Connection& c) {
       // Held until the case ends, after its connection has been replaced. It must not land among
       // the statements of the new connection, as it belongs to another database.
       auto out = c.prepare_cached("SELECT v FROM t WHERE k=?1").value();
       EXPECT_EQ(value_of(c, "a"), "1");
       c = Connection::open_memory().value();
       EXPECT_EQ(c.cached_statements(), 0u);
       // rfind with position 0 looks only at the start of the text, so a result of 0 means that it
       // begins with "error: ".
       EXPECT_EQ(value_of(c, "a").rfind("error: ", 0), 0u) << "no table t in the new one";
       ASSERT_TRUE(c.exec("CREATE TABLE t(k TEXT PRIMARY KEY, v TEXT NOT NULL);"
                          "INSERT INTO t VALUES('a','new')")
                       .ok());
       EXPECT_EQ(value_of(c, "a"), "new");
     }},
    {"kept statements move with their connection",
     [](Connection& c) {
       auto out = c.prepare_cached("SELECT v FROM t WHERE k=?1").value();
       Connection moved = std::move(c);
       ASSERT_TRUE(out.bind_text(1, "b").ok());
       ASSERT_EQ(out.step().value(), Step::Row);
       EXPECT_EQ(out.column_text(0), "2");
       // Handed back because the check after each case queries c again.
       c = std::move(moved);
     }},
};

TEST(StatementCache, KeepsStatementsPerConnection) {
  for (const auto& test : kCacheCases) {
    SCOPED_TRACE(test.name);
    auto c = table_of_two();
    test.run(c);
    // The cases leave different values for "a", such as "1", "9" or "new", so only an error is
    // ruled out here.
    EXPECT_EQ(value_of(c, "a").rfind("error", 0), std::string::npos);
  }
}

// Set before main: SQLite counts no memory, so no allocation takes its statistics mutex.
TEST(SqliteStartUp, KeepsNoMemoryStatistics) {
  auto c = table_of_two();
  EXPECT_EQ(value_of(c, "a"), "1");
  // The open connection holds memory at this point, so with statistics switched on the figure
  // would be above 0.
  EXPECT_EQ(sqlite3_memory_used(), 0);
}

TEST(StatementCache, AClosedConnectionRefusesToPrepare) {
  Connection c;
  EXPECT_FALSE(c.prepare_cached("SELECT 1").ok());
}

}  // namespace
}  // namespace qv::sqlite

namespace qv::db {
namespace {

namespace fs = std::filesystem;

class QueuedIndex : public qv::testing::TempDataDir {
 protected:
  void SetUp() override {
    // Must come first: data_dir() lies under the temporary folder that the base class makes.
    TempDataDir::SetUp();
    fs::create_directories(data_dir());
  }
  SecretKey32 key_ = derive_db_key(qv::testing::seed_of(7));
};

// Every statement text the connection runs.
int record_sql(unsigned, void* texts, void* stmt, void*) {
  // sqlite3_sql gives the text with its placeholders, not the bound values, so query_plan can
  // prepare it again. The vector stores a copy, which outlives the statement.
  static_cast<std::vector<std::string>*>(texts)->push_back(
      sqlite3_sql(static_cast<sqlite3_stmt*>(stmt)));
  return 0;
}

std::string query_plan(sqlite::Connection& c, const std::string& sql) {
  // The plan comes back as rows whose fourth column, index 3, holds the readable description.
  // Parameters may stay unbound, as the query itself is not run.
  auto st = c.prepare("EXPLAIN QUERY PLAN " + sql).value();
  std::string plan;
  while (st.step().value() == sqlite::Step::Row) plan += st.column_text(3).value_or("") + "\n";
  return plan;
}

// The lookup of queued texts, as the row function runs it, searches the partial index, in a
// new store and in an older one made without the index.
TEST_F(QueuedIndex, QueuedTextsAreFoundThroughTheirIndex) {
  for (bool older : {false, true}) {
    SCOPED_TRACE(older ? "older store" : "new store");
    // Without this the second round would open the store left by the first, which already has the
    // index.
    fs::remove_all(data_dir());
    fs::create_directories(data_dir());
    if (older) {
      sqlite3* raw = nullptr;
      // Written through SQLite directly, so the store code meets a file with the older table and
      // no queued index. The connection goes out of scope before open_store_file opens the same
      // file.
      ASSERT_EQ(sqlite3_open(file("store.db").c_str(), &raw), SQLITE_OK);
      sqlite::Connection plain(raw);
      ASSERT_TRUE(plain
                      .exec("CREATE TABLE messages(seq INTEGER PRIMARY KEY AUTOINCREMENT, "
                            "account_id TEXT NOT NULL, dir TEXT NOT NULL, mid TEXT NOT NULL, "
                            "body_enc BLOB NOT NULL, state TEXT NOT NULL, ts INTEGER NOT NULL, "
                            "UNIQUE(account_id, mid));"
                            "CREATE INDEX idx_msg_account ON messages(account_id, seq);")
                      .ok());
    }
    auto db = open_store_file(file("store.db"), key_.span());
    ASSERT_TRUE(db.ok()) << db.error();
    // Only m2 and m4 are both outgoing and queued; m1 fails on the state and m3 on the direction.
    for (auto [mid, dir, state] : {std::tuple{"m1", "out", "sent"}, {"m2", "out", "queued"},
                                   {"m3", "in", "queued"}, {"m4", "out", "queued"}})
      ASSERT_TRUE(insert_message(*db, {mid, dir, "hi", state, 1}, "A", key_.span()).ok());
    std::vector<std::string> texts;
    // Switched on after the inserts and off right after the lookup, so texts holds the lookup's
    // SQL alone and the hook never points at a vector that is gone.
    sqlite3_trace_v2(db->connection.get(), SQLITE_TRACE_STMT, record_sql, &texts);
    auto rows = queued_out_messages(*db, "A", key_.span());
    sqlite3_trace_v2(db->connection.get(), 0, nullptr, nullptr);
    ASSERT_TRUE(rows.ok());
    ASSERT_EQ(rows->size(), 2u);
    EXPECT_EQ((*rows)[0].mid, "m2");
    EXPECT_EQ((*rows)[1].mid, "m4");
    ASSERT_EQ(texts.size(), 1u);
    // SQLite uses a partial index only if the conditions of the query imply that of the index. A
    // reworded query could thus return the right rows and still lose the index, which only the
    // plan shows.
    EXPECT_NE(query_plan(db->connection, texts[0]).find("USING INDEX idx_msg_queued_out"),
              std::string::npos)
        << query_plan(db->connection, texts[0]);
  }
}

}  // namespace
}  // namespace qv::db
