// The change journal "store.journal" beside "store.db": the changes made since the image was
// written, one sealed record per save, so that a save costs what it changes and not the
// whole store.
//
// File: a header of 8 magic bytes and the id of the image it extends (that image's nonce and
// tag), then records, each a 4-byte little-endian length and that many bytes sealed with the
// database key, then zeros: the file grows ahead of its records, so that appending a record
// overwrites space that is there already and its flush does not wait for the file system to
// commit a new file size. A length of zero ends the records. A record's plaintext is the image id, its 8-byte little-endian place in the
// journal, and the changes: a 4-byte length and an SQLite patchset, then SQLite's
// AUTOINCREMENT counters (which no patchset holds: a row added and removed between two saves
// still counts), each a 1-byte name length, the table's name and an 8-byte value. The image id
// and the place keep a record from being replayed anywhere but where it was written.
#pragma once

#include <sqlite3.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "app/store/seal.hpp"
#include "app/store/sqlite.hpp"
#include "core/bytes.hpp"
#include "core/result.hpp"

namespace qv::db {

template <class T>
using JournalResult = Result<T, std::string>;

inline constexpr const char* kJournalFile = "store.journal";
inline constexpr const char* kJournalTemp = "journal.tmp";
inline constexpr std::size_t kJournalHeaderSize = 8 + 28;

// Names one sealed image: no two seals share a nonce and a tag.
using ImageId = std::array<std::uint8_t, 28>;
// `sealed` is at least kSealOverhead bytes long.
ImageId image_id_of(std::span<const std::uint8_t> sealed);

// The changes made on a connection since the last take, kept by SQLite's session extension.
class ChangeRecorder {
 public:
  // Nothing when SQLite cannot make the session (out of memory).
  static std::optional<ChangeRecorder> attach(sqlite::Connection& connection);
  ChangeRecorder(ChangeRecorder&& o) noexcept
      : db_(o.db_), session_(o.session_), counters_(std::move(o.counters_)) {
    o.session_ = nullptr;
  }
  ChangeRecorder& operator=(ChangeRecorder&& o) noexcept;
  ChangeRecorder(const ChangeRecorder&) = delete;
  ChangeRecorder& operator=(const ChangeRecorder&) = delete;
  ~ChangeRecorder();

  // True when nothing has changed since the last take.
  bool empty() const;
  // The changes made since the last take, as a record holds them; empty when there are none.
  // Recording starts afresh either way; on failure the recorded changes are gone.
  JournalResult<Bytes> take();
  // Forgets what was recorded (the whole image is being saved).
  JournalResult<void> restart();

 private:
  ChangeRecorder(sqlite3* db, sqlite3_session* s) : db_(db), session_(s) {}
  sqlite3* db_;
  sqlite3_session* session_;
  Bytes counters_;  // the AUTOINCREMENT counters as of the last take
};

// How the replay of a journal ended.
enum class ReplayEnd : std::uint8_t {
  none,   // no journal, or one that extends another image: nothing replayed
  clean,  // every record applied
  cut,    // the last record is cut short, as a crash while appending leaves it
  bad,    // a record did not open or did not apply; those after it were not replayed
};
struct Replay {
  ReplayEnd end = ReplayEnd::none;
  std::size_t applied = 0;      // records applied
  std::uint64_t end_at = 0;     // where the records applied end
  std::uint64_t file_size = 0;  // bytes of the journal file
  const char* bad = nullptr;    // for `bad`: what was wrong with the first record not replayed
};

// Applies the records of the journal at `path` that extends image `image` to `connection`,
// in order, until the first one that is cut short, does not open or does not apply. A record that does not open with nothing
// but zeros after it is the one a crash cut short while it was written. Fails only when the
// file cannot be read.
JournalResult<Replay> replay_journal(sqlite::Connection& connection,
                                     const std::filesystem::path& path, const ImageId& image,
                                     KeyView key);

// One record as it goes into the journal; `changes` as ChangeRecorder::take gives them.
JournalResult<Bytes> journal_record(KeyView key, const ImageId& image, std::uint64_t place,
                                    std::span<const std::uint8_t> changes);

// The open journal file, appended to and flushed record by record.
class JournalFile {
 public:
  JournalFile() = default;
  JournalFile(JournalFile&& o) noexcept;
  JournalFile& operator=(JournalFile&& o) noexcept;
  ~JournalFile();

  // Writes an empty journal for `image` under a temporary name, flushed, renames it over
  // `path` and flushes the folder.
  static JournalResult<JournalFile> create(const std::filesystem::path& path,
                                           const ImageId& image);
  // The first half of create: the journal for `image` holding `records` (as journal_record
  // gives them, placed from 0), written and flushed as kJournalTemp beside `path`.
  static JournalResult<JournalFile> prepare(const std::filesystem::path& path,
                                            const ImageId& image,
                                            std::span<const Bytes> records = {});
  // The second half: the prepared file renamed over `path`, the folder flushed.
  JournalResult<void> install(const std::filesystem::path& path);
  // Opens the journal whose `records` records end at `end`, in a file of `file_size` bytes,
  // for appending.
  static JournalResult<JournalFile> open(const std::filesystem::path& path, std::uint64_t end,
                                         std::uint64_t file_size, std::uint64_t records);

  // Appends and flushes one record; on failure the file is as it was.
  JournalResult<void> append(std::span<const std::uint8_t> record);

  // How far the file grows ahead of its records at a time.
  static constexpr std::uint64_t kGrowth = 48 * 1024;

  explicit operator bool() const { return fd_ >= 0; }
  std::uint64_t size() const { return size_; }  // header and records
  std::uint64_t records() const { return records_; }
  void close();

 private:
  JournalResult<void> grow(std::uint64_t to);
  int fd_ = -1;
  std::uint64_t size_ = 0;
  std::uint64_t allocated_ = 0;  // bytes of the file
  std::uint64_t records_ = 0;
};

// The steps of a save at which a test can make the save fail, or the process stop.
enum class SaveStep : std::uint8_t {
  append,           // before a record is written
  image_written,    // "db.tmp" written and flushed
  image_renamed,    // "db.tmp" renamed over "store.db", folder flushed
  journal_written,  // the new journal written under its temporary name
  journal_renamed,  // the new journal renamed into place, folder flushed
};
// Returns the error text to fail the step with, or nothing to go on.
using SaveFault = std::function<std::optional<std::string>(SaveStep)>;
// For tests: every later save asks `fault` at each step; an empty function ends that.
void set_save_fault(SaveFault fault);
JournalResult<void> check_save_step(SaveStep step);

}  // namespace qv::db
