// The changes made on the store's connection since the last save, as a journal record holds
// them: a 4-byte little-endian length and an SQLite patchset, then SQLite's AUTOINCREMENT
// counters (which no patchset holds: a row added and removed between two saves still counts),
// each a 1-byte name length, the table's name and an 8-byte little-endian value.
#pragma once

#include <sqlite3.h>

#include <optional>
#include <span>

#include "app/store/journal_record.hpp"
#include "app/store/sqlite.hpp"
#include "core/bytes.hpp"

namespace qv::db {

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

// True when `counters` (the part of a record's changes after the patchset) read.
bool counters_read(std::span<const std::uint8_t> counters);
// Sets the counters a record holds; false when they do not read or cannot be set.
bool apply_counters(sqlite3* db, std::span<const std::uint8_t> counters);

}  // namespace qv::db
