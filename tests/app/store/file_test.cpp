/*
 * Exercises an encrypted SQLite store through its file: tests open store.db in a temporary folder,
 * change rows, and then compare the rows, the bytes on disk or the error text. Writers change the
 * open database in memory, and the file follows when persist_store runs or the store is closed.
 * For that reason many tests put a Db in a block of its own, so that it is closed before the file
 * is replaced or opened again. Failing saves are staged with a process-wide hook and a folder in
 * the way, both of which have to be undone before saves work again.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/platform/files.hpp"
#include "app/store/rows.hpp"
#include "app/store/schema.hpp"
#include "app/store/seal.hpp"
#include "app/store/store.hpp"
#include "core/session/ratchet.hpp"
#include "tests/app/store/store_fixture.hpp"

namespace qv::db {
namespace {

namespace fs = std::filesystem;
using qv::testing::SaveStep;
using qv::testing::seed_of;
using qv::testing::set_save_fault;

// One text covers a wrong key, a shortened or altered file, an empty file and a bare header, so a
// caller cannot tell these cases apart by the message.
const std::string kUndecryptable = "本地库无法解密（密钥不符或文件损坏）";

class StoreFile : public qv::testing::TempDataDir {
 protected:
  void SetUp() override {
    TempDataDir::SetUp();
    fs::create_directories(data_dir());
  }
  DbResult<Db> open() { return open_store_file(file("store.db"), key_.span()); }
  // Direction, state and time are fixed, so a loaded row can be compared whole with the one that
  // was inserted.
  MessageRow msg(const std::string& mid, const std::string& body) {
    return MessageRow{mid, "out", body, "sent", 42};
  }
  // Rows that load_messages leaves out do not show up here as errors; a test notices them by the
  // shorter list.
  std::vector<std::string> bodies(Db& db, const char* account, const SecretKey32& key) {
    std::vector<std::string> out;
    auto rows = load_messages(db, account, key.span());
    for (auto& m : rows.value()) out.push_back(m.body);
    return out;
  }
  // The hook is not a member of the fixture, so a test stopped early by an ASSERT would otherwise
  // leave it set for the next one.
  void TearDown() override {
    set_save_fault({});
    TempDataDir::TearDown();
  }
  // Makes the next saves fail: a record cannot be appended (as on a full disk), and "db.tmp"
  // cannot be written while it is a folder.
  void block_saves() {
    fs::create_directory(file("db.tmp"));
    // A returned text makes the step fail with that text; nullopt lets it go ahead. Only the
    // append step is failed here, as the folder takes care of the whole-image write.
    set_save_fault([](SaveStep step) -> std::optional<std::string> {
      if (step == SaveStep::append) return platform::os_error_text(ENOSPC);
      return std::nullopt;
    });
  }
  void unblock_saves() {
    fs::remove(file("db.tmp"));
    set_save_fault({});
  }

  SecretKey32 key_ = derive_db_key(seed_of(1));
  SecretKey32 other_key_ = derive_db_key(seed_of(2));
};

TEST_F(StoreFile, NewStoreIsSavedAtOnceAndReopens) {
  {
    Db db = open().value();
    // Read before any row is added or any save is asked for, which shows that opening a missing
    // file already writes a sealed image.
    Bytes sealed = read(file("store.db"));
    ASSERT_GT(sealed.size(), 28u);
    EXPECT_TRUE(open_sealed(key_.span(), sealed).ok());
    ASSERT_TRUE(upsert_contact(db, "AAAA-AAAA", "alice").ok());
    ASSERT_TRUE(insert_message(db, msg("m1", "你好"), "AAAA-AAAA", key_.span()).ok());
  }
  // No persist_store was called above: the two rows are on disk because the first Db was closed at
  // the end of its block.
  Db db = open().value();
  EXPECT_EQ(list_contacts_rows(db.connection).value(),
            (std::vector<ContactRow>{{"AAAA-AAAA", "alice", "", ""}}));
  EXPECT_EQ(load_messages(db, "AAAA-AAAA", key_.span()).value(),
            (std::vector<MessageRow>{msg("m1", "你好")}));
  EXPECT_FALSE(fs::exists(file("db.tmp")));
}

TEST_F(StoreFile, RefusesAStoreThatDoesNotOpen) {
  Bytes image;
  {
    Db db = open().value();
    image = read(file("store.db"));
  }
  // Loses just the last byte, so even the smallest cut has to be noticed.
  Bytes cut(image.begin(), image.end() - 1);
  Bytes changed = image;
  changed[changed.size() / 2] ^= 0x40;
  // The 15 characters and their terminating zero make up the 16 bytes that start a plain SQLite
  // file. Alone they must not be taken for a database to migrate.
  Bytes header(reinterpret_cast<const std::uint8_t*>("SQLite format 3"),
               reinterpret_cast<const std::uint8_t*>("SQLite format 3") + 16);
  struct Case {
    const char* name;
    Bytes file;
    const SecretKey32* key;
  } cases[] = {
      {"other key", image, &other_key_},     {"cut", cut, &key_},
      {"changed", changed, &key_},           {"empty", {}, &key_},
      {"bare SQLite header", header, &key_},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write(file("store.db"), c.file);
    auto r = open_store_file(file("store.db"), c.key->span());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), kUndecryptable);
    // A refused file keeps its bytes, so opening with the wrong key destroys nothing. The empty
    // file also stays empty instead of becoming a new store.
    EXPECT_EQ(read(file("store.db")), c.file);
  }
}

TEST_F(StoreFile, AnImageThatIsNoDatabaseFailsAtTheSchema) {
  // Sealed under the right key, so decryption succeeds and the error comes from SQLite, which
  // finds no database header in 4096 bytes of 7.
  write(file("store.db"), seal_bytes(key_.span(), Bytes(4096, 7)).value());
  auto r = open();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "file is not a database");
}

TEST_F(StoreFile, MemoryStoreRefusesAnEmptyImage) {
  auto r = open_memory_store({});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "内存分配失败");
}

TEST_F(StoreFile, MigratesAPlainDatabase) {
  for (const char* journal : {"DELETE", "WAL"}) {
    SCOPED_TRACE(journal);
    // The second round would otherwise find the sealed store left by the first, which SQLite
    // cannot open as a plain database.
    fs::remove(file("store.db"));
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(file("store.db").c_str(), &raw), SQLITE_OK);
    sqlite::Connection plain(raw);
    ASSERT_TRUE(plain.exec((std::string("PRAGMA journal_mode=") + journal + ";").c_str()).ok());
    // This table has no column for the peer nickname, so the migrated row must read back with an
    // empty one.
    ASSERT_TRUE(plain
                    .exec("CREATE TABLE contacts(account_id TEXT PRIMARY KEY, nickname TEXT NOT "
                          "NULL, device_id TEXT NOT NULL DEFAULT '', session_enc BLOB, created_at "
                          "INTEGER NOT NULL);"
                          "INSERT INTO contacts VALUES('AAAA-AAAA', 'alice', 'dev1', NULL, 5);")
                    .ok());
    // When its last connection closes, SQLite moves the contents of the WAL into the main file, so
    // store.db holds the row before it is migrated.
    plain.close();

    {
      Db db = open().value();
      EXPECT_EQ(list_contacts_rows(db.connection).value(),
                (std::vector<ContactRow>{{"AAAA-AAAA", "alice", "dev1", ""}}));
    }
    EXPECT_FALSE(fs::exists(file("db.migrating")));
    Bytes sealed = read(file("store.db"));
    EXPECT_NE(std::string(sealed.begin(), sealed.begin() + 15), "SQLite format 3");
    // This opening takes the sealed path, and the single row shows that the contact was not added
    // twice.
    Db again = open().value();
    EXPECT_EQ(list_contacts_rows(again.connection).value().size(), 1u);
  }
}

TEST_F(StoreFile, AMissingFileIsNewButAnUnreadableOneIsAnError) {
  // A link to itself cannot be looked at, even by root; it must not be taken for a missing
  // file and replaced by a new, empty store.
  fs::create_symlink("store.db", file("store.db"));
  auto r = open();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Too many levels of symbolic links (os error 40)");
  // is_symlink looks at the link itself, whereas fs::exists would follow the loop and throw.
  EXPECT_TRUE(fs::is_symlink(file("store.db")));
  EXPECT_FALSE(fs::exists(file("db.tmp")));
}

TEST_F(StoreFile, WritersAndTheirEffects) {
  Db db = open().value();
  ASSERT_TRUE(upsert_contact(db, "A", "first").ok());
  auto created = [&] {
    auto st = db.connection.prepare("SELECT created_at FROM contacts WHERE account_id='A'").value();
    EXPECT_EQ(st.step().value(), sqlite::Step::Row);
    return *st.column_int64(0);
  };
  std::int64_t first_created = created();
  ASSERT_TRUE(set_peer_nickname(db, "A", "peer").ok());
  ASSERT_TRUE(set_contact_device_id(db, "A", "dev").ok());
  // On an existing contact this replaces the nickname and leaves created_at, the device id and the
  // peer nickname alone.
  ASSERT_TRUE(upsert_contact(db, "A", "second").ok());
  EXPECT_EQ(created(), first_created);
  EXPECT_EQ(list_contacts_rows(db.connection).value(),
            (std::vector<ContactRow>{{"A", "second", "dev", "peer"}}));

  ASSERT_TRUE(insert_message(db, msg("m1", "one"), "A", key_.span()).ok());
  // A mid that is already stored is no error, but the new body is dropped: m1 still reads "one"
  // below.
  ASSERT_TRUE(insert_message(db, msg("m1", "again"), "A", key_.span()).ok());
  ASSERT_TRUE(insert_message(db, msg("m2", "two"), "A", key_.span()).ok());
  ASSERT_TRUE(update_message_body(db, "m2", "edited", key_.span()).ok());
  ASSERT_TRUE(update_message_state(db, "m1", "read").ok());
  // Writers that match no row change nothing and succeed.
  ASSERT_TRUE(update_message_state(db, "nope", "read").ok());
  ASSERT_TRUE(set_peer_nickname(db, "nobody", "x").ok());
  ASSERT_TRUE(save_session(db, "nobody", key_.span(), Session{}).ok());

  auto rows = load_messages(db, "A", key_.span()).value();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0], (MessageRow{"m1", "out", "one", "read", 42}));
  EXPECT_EQ(rows[1].body, "edited");
}

TEST_F(StoreFile, LoadSkipsRowsThatDoNotOpen) {
  Db db = open().value();
  ASSERT_TRUE(insert_message(db, msg("m1", "a"), "A", key_.span()).ok());
  ASSERT_TRUE(insert_message(db, msg("m2", "other key"), "A", other_key_.span()).ok());
  ASSERT_TRUE(insert_message(db, msg("m3", "b"), "A", key_.span()).ok());
  ASSERT_TRUE(insert_message(db, msg("m4", "elsewhere"), "B", key_.span()).ok());
  // A body that opens but is no UTF-8, and a negative time.
  auto st = db.connection
                .prepare(
                    "INSERT INTO messages(account_id, dir, mid, body_enc, state, ts) "
                    "VALUES('A','in',?1,?2,'x',?3)")
                .value();
  ASSERT_TRUE(st.bind_text(1, "m5").ok());
  ASSERT_TRUE(st.bind_blob(2, seal_bytes(key_.span(), Bytes{0xff}).value()).ok());
  ASSERT_TRUE(st.bind_int64(3, 1).ok());
  ASSERT_TRUE(st.run().ok());
  ASSERT_TRUE(db.connection
                  .exec("UPDATE messages SET ts=-1 WHERE mid='m3';"
                        "INSERT INTO messages(account_id, dir, mid, body_enc, state, ts) "
                        "SELECT 'A','in','m6',body_enc,'x',7 FROM messages WHERE mid='m1'")
                  .ok());
  // What remains is m1 and m6. The sealed body copied from m1 opens under m6 too, so the seal is
  // not bound to the mid. Left out are m2 (other key), m3 (negative time), m4 (other account) and
  // m5 (0xff never occurs in UTF-8).
  EXPECT_EQ(bodies(db, "A", key_), (std::vector<std::string>{"a", "a"}));
}

TEST_F(StoreFile, AFailedSaveKeepsTheChangeAndTheFile) {
  Db db = open().value();
  Bytes before = read(file("store.db"));
  block_saves();
  // Writers change the open store only; the save that follows fails and says why.
  ASSERT_TRUE(upsert_contact(db, "A", "alice").ok());
  ASSERT_TRUE(insert_message(db, msg("m1", "kept"), "A", key_.span()).ok());
  EXPECT_EQ(read(file("store.db")), before);
  // The first save appends, the second has to write the whole image.
  auto failed = persist_store(db);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "No space left on device (os error 28)");
  failed = persist_store(db);
  ASSERT_FALSE(failed.ok());
  // This error comes from the folder standing at db.tmp, while the previous one was the text
  // returned by the hook.
  EXPECT_EQ(failed.error(), "Is a directory (os error 21)");
  EXPECT_EQ(read(file("store.db")), before);
  EXPECT_EQ(bodies(db, "A", key_), (std::vector<std::string>{"kept"}));

  unblock_saves();
  ASSERT_TRUE(update_message_state(db, "m1", "read").ok());
  ASSERT_TRUE(persist_store(db).ok());
  // The first Db is still open, so these rows come from persist_store and not from a save on
  // closing.
  Db again = open().value();
  EXPECT_EQ(bodies(again, "A", key_), (std::vector<std::string>{"kept"}));
}

TEST_F(StoreFile, ClosingReportsAFailedSave) {
  auto db = open().value();
  ASSERT_TRUE(upsert_contact(db, "A", "alice").ok());
  block_saves();
  ::testing::internal::CaptureStderr();
  // Closing hands back no result to check, so standard error is where the failure shows. The
  // message names the folder and not the full disk: closing writes the whole image even though no
  // append has failed before.
  close_store(std::move(db));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[db] 关闭落盘失败：Is a directory (os error 21)\n");
}

}  // namespace
}  // namespace qv::db
