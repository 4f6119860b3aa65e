// The change journal beside the image: what a store holds after saves, crashes, cut and
// changed files, and failed writes, always read back by opening the files again.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "app/store/journal.hpp"
#include "app/store/rows.hpp"
#include "app/store/seal.hpp"
#include "app/store/store.hpp"
#include "core/encoding.hpp"
#include "tests/app/store/store_fixture.hpp"

namespace qv::db {
namespace {

namespace fs = std::filesystem;
using qv::testing::SaveStep;
using qv::testing::seed_of;
using qv::testing::set_save_fault;

// Every row of every table, SQLite's AUTOINCREMENT counter included, as text.
std::string dump(Db& db) {
  const struct {
    const char* table;
    int columns;
  } tables[] = {{"contacts", 6}, {"messages", 7}, {"kv", 2}, {"sqlite_sequence", 2}};
  std::string out;
  for (const auto& t : tables) {
    out += std::string(t.table) + ":\n";
    auto st = db.connection.prepare(std::string("SELECT * FROM ") + t.table + " ORDER BY 1").value();
    while (st.step().value() == sqlite::Step::Row) {
      for (int c = 0; c < t.columns; ++c) {
        if (auto text = st.column_text(c)) {
          out += "'" + *text + "'";
        } else if (auto i = st.column_int64(c)) {
          out += std::to_string(*i);
        } else if (auto blob = st.column_blob(c)) {
          out += "x'" + base64_encode(blob->data(), blob->size()) + "'";
        } else {
          out += "null";
        }
        out += ",";
      }
      out += "\n";
    }
  }
  return out;
}

class Journal : public qv::testing::TempDataDir {
 protected:
  void SetUp() override {
    TempDataDir::SetUp();
    fs::create_directories(data_dir());
    fs::create_directories(root_ / "copy");
  }
  void TearDown() override {
    set_save_fault({});
    TempDataDir::TearDown();
  }
  DbResult<Db> open() { return open_store_file(file("store.db"), key_.span()); }

  // The files of the data folder as they are now.
  struct Files {
    Bytes image, journal;
  };
  Files files() const { return {read(file("store.db")), read(file(kJournalFile))}; }
  // Opens a copy of `f` in a folder of its own, so that the store being worked on is left
  // alone; what the opening wrote to its own files stays there for a second look.
  DbResult<Db> open_copy(const Files& f, const SecretKey32* key = nullptr,
                         const char* folder = "copy") {
    const fs::path dir = root_ / folder;
    fs::remove_all(dir);
    fs::create_directories(dir);
    write(dir / "store.db", f.image);
    if (!f.journal.empty()) write(dir / kJournalFile, f.journal);
    return open_store_file(dir / "store.db", (key ? *key : key_).span());
  }
  Files copy_files(const char* folder = "copy") const {
    const fs::path dir = root_ / folder;
    return {read(dir / "store.db"), read(dir / kJournalFile)};
  }

  std::vector<std::string> mids_of(Db& db) {
    auto rows = load_messages(db, "A", key_.span()).value();
    std::vector<std::string> out;
    for (auto& m : rows) out.push_back(m.mid);
    return out;
  }
  MessageRow msg(const std::string& mid) { return MessageRow{mid, "out", "body " + mid, "sent", 7}; }

  SecretKey32 key_ = derive_db_key(seed_of(1));
  SecretKey32 other_key_ = derive_db_key(seed_of(2));
};

// Where each record of a journal starts, and its length (length field included).
std::vector<std::pair<std::size_t, std::size_t>> records_of(const Bytes& journal) {
  std::vector<std::pair<std::size_t, std::size_t>> out;
  std::size_t at = kJournalHeaderSize;
  while (at + 4 <= journal.size()) {
    std::size_t len = journal[at] | journal[at + 1] << 8 | journal[at + 2] << 16 |
                      static_cast<std::size_t>(journal[at + 3]) << 24;
    if (len == 0) break;  // the zeros the file grows by
    out.emplace_back(at, 4 + len);
    at += 4 + len;
  }
  return out;
}

TEST_F(Journal, RandomChangesReadBackAsTheStoreInMemory) {
  std::mt19937 rng(20260101);
  auto pick = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); };
  const char* accounts[] = {"A", "B", "C"};
  std::vector<std::string> mids;
  auto some_mid = [&] { return mids.empty() ? std::string("none") : mids[pick(static_cast<int>(mids.size()))]; };
  auto text = [&] { return "t" + std::to_string(pick(1000)); };

  struct RowOp {
    const char* name;
    std::function<void(Db&)> run;
  };
  const RowOp ops[] = {
      {"upsert_contact",
       [&](Db& db) { ASSERT_TRUE(upsert_contact(db, accounts[pick(3)], text()).ok()); }},
      {"set_peer_nickname",
       [&](Db& db) {
         ASSERT_TRUE(set_peer_nickname(db, accounts[pick(3)], text()).ok());
       }},
      {"set_contact_device_id",
       [&](Db& db) {
         ASSERT_TRUE(set_contact_device_id(db, accounts[pick(3)], text()).ok());
       }},
      {"insert_message",
       [&](Db& db) {
         // Now and then a mid that is stored already: nothing changes.
         std::string mid = pick(5) == 0 ? some_mid() : "m" + std::to_string(mids.size());
         ASSERT_TRUE(
             insert_message(db, msg(mid), accounts[pick(3)], key_.span()).ok());
         mids.push_back(mid);
       }},
      {"update_message_body",
       [&](Db& db) {
         ASSERT_TRUE(update_message_body(db, some_mid(), text(), key_.span()).ok());
       }},
      {"update_message_state",
       [&](Db& db) {
         ASSERT_TRUE(update_message_state(db, some_mid(), text()).ok());
       }},
      {"kv_put",
       [&](Db& db) {
         auto v = to_bytes(text());
         ASSERT_TRUE(kv_put(db, pick(2) ? "opk_next" : "other", v).ok());
       }},
      {"clear_messages",
       [&](Db& db) {
         auto st = db.connection.prepare("DELETE FROM messages WHERE account_id=?1").value();
         ASSERT_TRUE(st.bind_text(1, accounts[pick(3)]).ok() && st.run().ok());
       }},
      {"delete_contact",
       [&](Db& db) {
         auto st = db.connection.prepare("DELETE FROM contacts WHERE account_id=?1").value();
         ASSERT_TRUE(st.bind_text(1, accounts[pick(3)]).ok() && st.run().ok());
       }},
  };

  auto db = open();
  ASSERT_TRUE(db.ok()) << db.error();
  for (int save = 0; save < 250; ++save) {
    std::string done;
    for (int n = 1 + pick(4); n > 0; --n) {
      const RowOp& op = ops[pick(static_cast<int>(std::size(ops)))];
      done += std::string(op.name) + " ";
      op.run(*db);
      ASSERT_FALSE(HasFatalFailure());
    }
    SCOPED_TRACE("save " + std::to_string(save) + ": " + done);
    const int how = pick(20);
    if (how == 0) {
      auto taken = take_image(*db, Compact::now);
      ASSERT_TRUE(taken.ok());
      ASSERT_TRUE(write_image(std::move(*taken)).ok());
      EXPECT_EQ(journal_status(*db).records, 0u);
    } else {
      ASSERT_TRUE(persist_store(*db).ok());
    }
    const std::string expected = dump(*db);
    ::testing::internal::CaptureStderr();
    auto again = open_copy(files());
    ASSERT_TRUE(again.ok()) << again.error();
    EXPECT_EQ(dump(*again), expected);
    EXPECT_NE(again->replayed.end, ReplayEnd::bad);
    EXPECT_NE(again->replayed.end, ReplayEnd::cut);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    if (how == 1) {
      // The store itself closed (compacted) and opened again.
      db = DbResult<Db>(err(std::string("closed")));
      db = open();
      ASSERT_TRUE(db.ok());
      EXPECT_EQ(dump(*db), expected);
      EXPECT_EQ(journal_status(*db).records, 0u);
    }
  }
}

TEST_F(Journal, AChangeAppendsOneRecordOfItsOwnSize) {
  auto db = open().value();
  const auto image = read(file("store.db"));
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(insert_message(db, msg("m" + std::to_string(i)), "A", key_.span()).ok());
    ASSERT_TRUE(persist_store(db).ok());
  }
  // A save that changes nothing writes nothing.
  const auto size = journal_status(db).bytes;
  ASSERT_TRUE(update_message_state(db, "none", "read").ok());
  ASSERT_TRUE(persist_store(db).ok());
  EXPECT_EQ(journal_status(db).bytes, size);

  auto status = journal_status(db);
  EXPECT_EQ(status.records, 5u);
  EXPECT_EQ(read(file("store.db")), image);
  EXPECT_LT(status.bytes, kJournalHeaderSize + 5 * 400);
  // After the records the file holds only the zeros it grew by.
  const Bytes journal = read(file(kJournalFile));
  ASSERT_GE(journal.size(), status.bytes);
  EXPECT_TRUE(std::all_of(journal.begin() + static_cast<std::ptrdiff_t>(status.bytes),
                          journal.end(), [](std::uint8_t b) { return b == 0; }));
}

// Saves taken under the store's lock are written without it, in any order by any thread:
// the records still go out in the order the saves were taken.
TEST_F(Journal, SavesAreWrittenInTheOrderTaken) {
  auto db = open().value();
  ASSERT_TRUE(insert_message(db, msg("m0"), "A", key_.span()).ok());
  auto first = take_image(db);
  ASSERT_TRUE(first.ok());
  ASSERT_TRUE(update_message_state(db, "m0", "read").ok());
  ASSERT_TRUE(insert_message(db, msg("m1"), "A", key_.span()).ok());
  auto second = take_image(db);
  ASSERT_TRUE(second.ok());
  ASSERT_TRUE(write_image(std::move(*second)).ok());  // writes the first one too
  EXPECT_EQ(journal_status(db).records, 2u);
  ASSERT_TRUE(write_image(std::move(*first)).ok());
  EXPECT_EQ(journal_status(db).records, 2u);

  ::testing::internal::CaptureStderr();
  auto again = open_copy(files());
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(again->replayed.applied, 2u);
  EXPECT_EQ(dump(*again), dump(db));
}

TEST_F(Journal, TheJournalIsCompactedWhenItPassesItsSize) {
  auto db = open().value();
  const std::string big(64 * 1024, 'x');
  std::uint64_t last = 0;
  bool compacted = false;
  for (int i = 0; i < 40 && !compacted; ++i) {
    ASSERT_TRUE(kv_put(db, "k" + std::to_string(i), to_bytes(big)).ok());
    ASSERT_TRUE(persist_store(db).ok());
    auto s = journal_status(db);
    ASSERT_LE(s.bytes, s.compaction_at + 2 * big.size());
    compacted = s.bytes < last;
    last = s.bytes;
  }
  EXPECT_TRUE(compacted);
  auto again = open_copy(files());
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(dump(*again), dump(db));
}

// A crash while the last record was written leaves it cut short: the file ends in it, or
// (the file having grown ahead) zeros follow what of it was written.
TEST_F(Journal, ACutLastRecordLeavesTheStoreAsBeforeIt) {
  Files after;
  std::uint64_t end_before = 0, end_after = 0;
  std::string dump_before, dump_after;
  {
    auto db = open().value();
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(insert_message(db, msg("m" + std::to_string(i)), "A", key_.span()).ok());
      ASSERT_TRUE(persist_store(db).ok());
    }
    ASSERT_TRUE(upsert_contact(db, "A", "alice").ok());
    ASSERT_TRUE(persist_store(db).ok());
    end_before = journal_status(db).bytes;
    dump_before = dump(db);
    ASSERT_TRUE(update_message_state(db, "m1", "read").ok());
    ASSERT_TRUE(insert_message(db, msg("m3"), "A", key_.span()).ok());
    ASSERT_TRUE(persist_store(db).ok());
    after = files();
    end_after = journal_status(db).bytes;
    dump_after = dump(db);
  }
  ASSERT_GT(end_after, end_before);
  for (bool zeroed : {false, true}) {
    for (std::uint64_t cut = end_before; cut <= end_after; ++cut) {
      SCOPED_TRACE(std::to_string(cut) + (zeroed ? " zeroed" : " cut off"));
      Files f = after;
      if (zeroed) {
        std::fill(f.journal.begin() + static_cast<std::ptrdiff_t>(cut),
                  f.journal.begin() + static_cast<std::ptrdiff_t>(end_after), 0);
      } else {
        f.journal.resize(cut);
      }
      const bool whole = cut == end_after;
      ::testing::internal::CaptureStderr();
      {
        auto db = open_copy(f);
        ASSERT_TRUE(db.ok()) << db.error();
        EXPECT_EQ(dump(*db), whole ? dump_after : dump_before);
        const bool clean = whole || cut == end_before;
        EXPECT_EQ(db->replayed.end, clean ? ReplayEnd::clean : ReplayEnd::cut);
        // Compacted at once: no record goes after the cut one.
        if (!clean) {
          EXPECT_EQ(journal_status(*db).records, 0u);
        }
      }
      EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
      auto again = open_copy(copy_files());
      ASSERT_TRUE(again.ok());
      EXPECT_EQ(dump(*again), whole ? dump_after : dump_before);
    }
  }
}

// Changed, misplaced and foreign records: the replay stops before the first of them with one
// line on standard error, and the store is compacted so that later saves read back.
TEST_F(Journal, ABadRecordEndsTheReplay) {
  std::vector<std::string> dumps;  // after 0, 1, ... records
  Files f;
  {
    auto db = open().value();
    dumps.push_back(dump(db));
    for (int i = 0; i < 5; ++i) {
      ASSERT_TRUE(insert_message(db, msg("m" + std::to_string(i)), "A", key_.span()).ok());
      ASSERT_TRUE(persist_store(db).ok());
      dumps.push_back(dump(db));
    }
    f = files();
  }
  const auto records = records_of(f.journal);
  ASSERT_EQ(records.size(), 5u);
  ImageId image;
  std::memcpy(image.data(), f.journal.data() + 8, image.size());
  auto patch_of = [&](std::size_t i) {
    auto [at, len] = records[i];
    Bytes plain =
        open_sealed(key_.span(), std::span(f.journal.data() + at + 4, len - 4)).value();
    return Bytes(plain.begin() + 36, plain.end());
  };
  auto with_record = [&](std::size_t i, const Bytes& record) {
    Bytes j(f.journal.begin(), f.journal.begin() + static_cast<std::ptrdiff_t>(records[i].first));
    j.insert(j.end(), record.begin(), record.end());
    auto rest = f.journal.begin() + static_cast<std::ptrdiff_t>(records[i].first + records[i].second);
    j.insert(j.end(), rest, f.journal.end());
    return j;
  };
  auto flipped = [&](std::size_t offset) {
    Bytes j = f.journal;
    j[records[2].first + offset] ^= 0x10;
    return j;
  };
  ImageId other_image = image;
  other_image[0] ^= 1;

  struct Case {
    const char* name;
    Bytes journal;
    std::size_t replayed;
  } cases[] = {
      {"a flipped bit in the nonce", flipped(4), 2},
      {"a flipped bit in the sealed changes", flipped(4 + 12 + 20), 2},
      {"a flipped bit in the tag", flipped(records[2].second - 1), 2},
      {"a record under another key",
       with_record(1, journal_record(other_key_.span(), image, 1, patch_of(1)).value()), 1},
      {"a record written for another image",
       with_record(3, journal_record(key_.span(), other_image, 3, patch_of(3)).value()), 3},
      {"a record in another place",
       with_record(3, journal_record(key_.span(), image, 4, patch_of(3)).value()), 3},
      {"a record that does not apply where it stands",
       with_record(4, journal_record(key_.span(), image, 4, patch_of(0)).value()), 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::testing::internal::CaptureStderr();
    {
      auto db = open_copy({f.image, c.journal});
      ASSERT_TRUE(db.ok()) << db.error();
      EXPECT_EQ(db->replayed.end, ReplayEnd::bad);
      EXPECT_EQ(db->replayed.applied, c.replayed);
      EXPECT_EQ(dump(*db), dumps[c.replayed]);
      EXPECT_EQ(journal_status(*db).records, 0u);
      ASSERT_TRUE(insert_message(*db, msg("later"), "B", key_.span()).ok());
      ASSERT_TRUE(persist_store(*db).ok());
    }
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.rfind("[db] ", 0), 0u) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;

    ::testing::internal::CaptureStderr();
    auto again = open_copy(copy_files());
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(find_message(*again, "later").value().has_value());
    EXPECT_EQ(load_messages(*again, "A", key_.span()).value().size(), c.replayed);
  }
}

TEST_F(Journal, AJournalOfAnotherImageIsIgnored) {
  Files old_files;
  std::string expected;
  {
    auto db = open().value();
    ASSERT_TRUE(insert_message(db, msg("m0"), "A", key_.span()).ok());
    ASSERT_TRUE(persist_store(db).ok());
    old_files = files();
    ASSERT_TRUE(insert_message(db, msg("m1"), "A", key_.span()).ok());
    ASSERT_TRUE(persist_store(db).ok());
    expected = dump(db);
  }
  // The image of the closed store holds both messages; the old journal holds the first.
  Files mixed{read(file("store.db")), old_files.journal};
  ::testing::internal::CaptureStderr();
  auto db = open_copy(mixed);
  ASSERT_TRUE(db.ok());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(db->replayed.end, ReplayEnd::none);
  EXPECT_EQ(dump(*db), expected);
  // The next record starts a journal of its own for this image.
  ASSERT_TRUE(insert_message(*db, msg("m2"), "A", key_.span()).ok());
  ASSERT_TRUE(persist_store(*db).ok());
  expected = dump(*db);
  auto again = open_copy(copy_files());
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(dump(*again), expected);
}

TEST_F(Journal, TheWrongKeyOpensNeitherFile) {
  auto db = open().value();
  ASSERT_TRUE(insert_message(db, msg("m0"), "A", key_.span()).ok());
  ASSERT_TRUE(persist_store(db).ok());
  const Files f = files();
  auto other = open_copy(f, &other_key_);
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.error(), "本地库无法解密（密钥不符或文件损坏）");
  const Files left = copy_files();
  EXPECT_EQ(left.image, f.image);
  EXPECT_EQ(left.journal, f.journal);
}

// A save that cannot append fails; the store goes on in memory, the next save writes the
// whole image, and everything that was saved is there when the store is opened again.
TEST_F(Journal, AFailedAppendFailsTheSaveAndTheNextSaveCompacts) {
  auto db = open().value();
  ASSERT_TRUE(insert_message(db, msg("m0"), "A", key_.span()).ok());
  ASSERT_TRUE(persist_store(db).ok());
  const Files saved = files();
  {
    qv::testing::FullDisk full;
    ASSERT_TRUE(insert_message(db, msg("m1"), "A", key_.span()).ok());
    auto r = persist_store(db);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "No space left on device (os error 28)");
    ASSERT_TRUE(insert_message(db, msg("m2"), "A", key_.span()).ok());
    EXPECT_FALSE(persist_store(db).ok());
    // Nothing of the failed saves is on disk, not even a piece of a record.
    EXPECT_EQ(files().image, saved.image);
    EXPECT_EQ(files().journal, saved.journal);
  }
  ASSERT_TRUE(insert_message(db, msg("m3"), "A", key_.span()).ok());
  ASSERT_TRUE(persist_store(db).ok());
  EXPECT_NE(files().image, saved.image);
  EXPECT_EQ(journal_status(db).records, 0u);
  auto again = open_copy(files());
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(dump(*again), dump(db));
}

// A compaction stopped at each of its steps, by a crash or by a failure: opening the files
// afterwards finds everything, once.
TEST_F(Journal, ACompactionStoppedAtAnyStepLosesNothing) {
  Files start;
  {
    auto db = open().value();
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(insert_message(db, msg("m" + std::to_string(i)), "A", key_.span()).ok());
      ASSERT_TRUE(persist_store(db).ok());
    }
    start = files();
  }
  ASSERT_EQ(records_of(start.journal).size(), 3u);
  struct Case {
    SaveStep step;
    bool save_ok;  // when the step fails rather than the process stopping there
  } cases[] = {
      {SaveStep::image_written, false},
      {SaveStep::image_renamed, true},
      {SaveStep::journal_written, true},
      {SaveStep::journal_renamed, true},
  };
  const std::vector<std::string> crashed = {"m0", "m1", "m2", "m3"};
  const std::vector<std::string> failed = {"m0", "m1", "m2", "m3", "m4"};
  for (const auto& c : cases) {
    for (bool crash : {true, false}) {
      SCOPED_TRACE(std::to_string(static_cast<int>(c.step)) + (crash ? " crash" : " failure"));
      // Opens the start, adds m3 and compacts, stopping at the step; after a failure adds m4.
      // The store is not closed (that would compact again): its files are what a crash
      // right then leaves.
      auto run = [&]() -> int {
        auto db = open_copy(start);
        if (!db || !insert_message(*db, msg("m3"), "A", key_.span()).ok() || !persist_store(*db).ok()) return 2;
        const SaveStep at = c.step;
        set_save_fault([at, crash](SaveStep s) -> std::optional<std::string> {
          if (s != at) return std::nullopt;
          if (crash) ::_exit(0);
          return platform::os_error_text(EIO);
        });
        auto taken = take_image(*db, Compact::now);
        if (!taken) return 3;
        const bool ok = write_image(std::move(*taken)).ok();
        set_save_fault({});
        if (crash) return 4;  // the step was never reached
        if (ok != c.save_ok) return 5;
        if (!insert_message(*db, msg("m4"), "A", key_.span()).ok() || !persist_store(*db).ok()) return 6;
        Files left = copy_files();
        auto again = open_copy(left, nullptr, "after");
        if (!again) return 7;
        return mids_of(*again) == failed ? 0 : 8;
      };
      ::testing::internal::CaptureStderr();
      if (crash) {
        qv::testing::Child child(run);
        ASSERT_TRUE(child.started());
        int status = child.wait();
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        auto again = open_copy(copy_files(), nullptr, "after");
        ASSERT_TRUE(again.ok());
        EXPECT_EQ(mids_of(*again), crashed);
      } else {
        EXPECT_EQ(run(), 0);
      }
      // Nothing was replayed twice: a record applied to an image that holds it already
      // would not apply, and say so.
      EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    }
  }
}

// A compaction that falls due is written in the background: saves made meanwhile are on disk
// at once, and a crash or a failure at any step of the compaction after them loses none.
TEST_F(Journal, SavesGoOnDuringACompactionAndSurviveItsEveryStep) {
  struct Case {
    SaveStep step;
    bool crash;
  } cases[] = {
      {SaveStep::image_written, true},   {SaveStep::journal_written, true},
      {SaveStep::image_renamed, true},   {SaveStep::journal_renamed, true},
      {SaveStep::image_written, false},  {SaveStep::journal_written, false},
      {SaveStep::image_renamed, false},  {SaveStep::journal_renamed, false},
  };
  const std::string big(64 * 1024, 'x');
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(static_cast<int>(c.step)) + (c.crash ? " crash" : " failure"));
    const fs::path dir = root_ / "background";
    fs::remove_all(dir);
    fs::create_directories(dir);
    std::vector<std::string> expected;
    auto run = [&]() -> int {
      auto db = open_store_file(dir / "store.db", key_.span());
      if (!db) return 2;
      // Past the compaction size: the next save compacts.
      for (int i = 0; journal_status(*db).weight <= journal_status(*db).compaction_at; ++i)
        if (i == 200 || !kv_put(*db, "k" + std::to_string(i), to_bytes(big)) ||
            !persist_store(*db))
          return 3;
      std::mutex m;
      std::condition_variable cv;
      bool go = false;
      set_save_fault([&, at = c.step, crash = c.crash](SaveStep s) -> std::optional<std::string> {
        if (s == SaveStep::image_written) {
          // Held until the saves below are on disk.
          std::unique_lock lock(m);
          cv.wait(lock, [&] { return go; });
        }
        if (s != at) return std::nullopt;
        if (crash) ::_exit(0);
        return platform::os_error_text(EIO);
      });
      auto saver_save = [&](const std::string& mid) {
        if (!insert_message(*db, msg(mid), "A", key_.span())) return false;
        auto taken = take_image(*db);
        return taken && write_image(std::move(*taken)).ok();
      };
      if (!saver_save("c0")) return 4;  // starts the compaction
      for (const char* mid : {"m0", "m1", "m2"})
        if (!saver_save(mid)) return 5;
      if (journal_status(*db).records == 0) return 6;  // still the old journal
      {
        std::lock_guard lock(m);
        go = true;
      }
      cv.notify_all();
      wait_compacted(*db);
      set_save_fault({});
      if (c.crash) return 8;  // the step was never reached
      if (!saver_save("m3") || !persist_store(*db)) return 9;
      return 0;
    };
    ::testing::internal::CaptureStderr();
    if (c.crash) {
      qv::testing::Child child(run);
      ASSERT_TRUE(child.started());
      const int status = child.wait();
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
      expected = {"c0", "m0", "m1", "m2"};
    } else {
      EXPECT_EQ(run(), 0);
      set_save_fault({});
      expected = {"c0", "m0", "m1", "m2", "m3"};
    }
    const std::string said = ::testing::internal::GetCapturedStderr();
    // The files as they were left, opened in place: no record is replayed twice.
    ::testing::internal::CaptureStderr();
    {
      auto again = open_store_file(dir / "store.db", key_.span());
      ASSERT_TRUE(again.ok()) << again.error();
      EXPECT_EQ(mids_of(*again), expected);
    }
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << said;
  }
}

}  // namespace
}  // namespace qv::db
