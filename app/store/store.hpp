// The open store: an in-memory SQLite database kept on disk as one sealed image, "store.db",
// replaced whole (temporary file, flush, rename), and the change journal "store.journal"
// beside it, which a save appends the changes since the last save to. The image is written
// again (compaction) when the journal's weight has grown past compaction_size, and when the
// store is closed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "app/platform/folder_lock.hpp"
#include "app/store/journal.hpp"
#include "app/store/seal.hpp"
#include "app/store/sqlite.hpp"
#include "core/crypto/secret.hpp"
#include "core/result.hpp"

namespace qv::db {

template <class T>
using DbResult = Result<T, std::string>;

// The open store. Releasing it always runs close_store: it is compacted once more, then closed.
struct Db {
  std::filesystem::path path;     // "store.db" in the data folder
  sqlite::Connection connection;  // the whole store, in memory
  // The changes since the last save; none only when SQLite could not make a session, and
  // then every save writes the whole image.
  std::optional<ChangeRecorder> changes;
  SecretKey32 key;                // seals the image and the journal's records
  // Keeps other program instances out of the data folder while this store is open; empty for
  // a store opened on its own by open_store_file.
  platform::FolderLock folder_lock;
  // Writes the saves of this store in the order they were taken, also outside the lock that
  // guards the Db; holds the journal file.
  struct Writer;
  std::shared_ptr<Writer> writer;
  Replay replayed;  // what opening the store found in its journal

  // Starts recording changes: `c` holds what is on disk already.
  Db(std::filesystem::path p, sqlite::Connection c, KeyView k);
  Db(Db&&) noexcept = default;
  Db& operator=(Db&& o) noexcept;
  ~Db();
};

// What replaying a journal costs, in bytes of image that cost as much to load: its size and
// a fixed weight per record.
std::uint64_t journal_weight(std::uint64_t bytes, std::uint64_t records);
// The journal's weight past which the next save compacts: the larger of 2 MiB and a third of
// the sealed image.
std::uint64_t compaction_size(std::uint64_t image_bytes);

// The journal of an open store, for tests and benchmarks.
struct JournalStatus {
  std::uint64_t bytes = 0;    // 0 when there is no journal file for the current image
  std::uint64_t records = 0;
  std::uint64_t weight = 0;  // journal_weight
  std::uint64_t compaction_at = 0;
};
JournalStatus journal_status(Db& db);

// Opens "store.db" at `path`: a missing file makes (and saves) a new store, a plain SQLite
// file is migrated, anything else must open under `key`; then the records of the journal that
// extends that image are replayed (or, after a crash between the two renames of a background
// compaction, those of the journal left under its temporary name). A replay that ends before
// the journal does is followed at once by a compaction, so that nothing is ever appended after
// a bad record. A record cut short is the save a crash interrupted, never reported saved; a
// record that does not open or apply with others after it means the store is older than what
// went out: the journal is kept aside as "store.journal.bad" (or .bad2, ...), one "[db]" line
// says so, and the sessions the store holds are dropped so that none of them seals again.
DbResult<Db> open_store_file(const std::filesystem::path& path, KeyView key);

// Seals the plain database file at `path` in place (by way of "db.migrating") and returns its
// content as an in-memory connection.
DbResult<sqlite::Connection> migrate_plain_store(const std::filesystem::path& path, KeyView key);

// An in-memory connection whose content is `image`; SQLite does not check the content here.
DbResult<sqlite::Connection> open_memory_store(std::span<const std::uint8_t> image);

// Saves every change made so far: appends them to the journal as one record, flushed, or,
// when the journal is due for compaction (or cannot be appended to), writes the whole image
// to "db.tmp", flushed, renames it over "store.db" and starts an empty journal. On failure
// what is on disk is as it was, and the next save compacts.
DbResult<void> persist_store(Db& db);

// A save in two halves: take_image collects the changes (or, when compacting, copies the
// whole image) while the Db is held; write_image seals and writes them without it, so that
// the work on the store goes on during the slow part of a save. Saves are written in the
// order they were taken; write_image succeeds once everything up to its own save is on disk.
enum class Compact : std::uint8_t { when_due, now };
struct StoreImage {
  std::shared_ptr<Db::Writer> writer;
  std::uint64_t number = 0;
};
// A compaction that falls due is written in the background: its save succeeds once its
// changes are in the journal, and the saves after it go on meanwhile (persist_store alone
// waits for it).
DbResult<StoreImage> take_image(Db& db, Compact compact = Compact::when_due);
DbResult<void> write_image(StoreImage image);
// Waits until no compaction of the store is being written in the background.
void wait_compacted(Db& db);

// Compacts once more (a failure is reported on
// standard error), and closes.
void close_store(Db db);

}  // namespace qv::db
