// The open store: an in-memory SQLite database kept on disk as one sealed image, "store.db",
// that is replaced whole (temporary file, flush, rename) after every change.
#pragma once

#include <filesystem>
#include <span>
#include <string>

#include "app/db/seal.hpp"
#include "app/db/sqlite.hpp"
#include "app/platform/folder_lock.hpp"
#include "core/crypto/secret.hpp"
#include "core/result.hpp"

namespace qv::db {

template <class T>
using DbResult = Result<T, std::string>;

// The open store. Releasing it always runs close_store: it is saved once more, then closed.
struct Db {
  std::filesystem::path path;     // "store.db" in the data folder
  sqlite::Connection connection;  // the whole store, in memory
  SecretKey32 key;                // seals the image on every save
  // Keeps other program instances out of the data folder while this store is open; empty for
  // a store opened on its own by open_store_file.
  platform::FolderLock folder_lock;

  Db(std::filesystem::path p, sqlite::Connection c, KeyView k)
      : path(std::move(p)), connection(std::move(c)), key(k) {}
  Db(Db&&) noexcept = default;
  Db& operator=(Db&& o) noexcept;
  ~Db();
};

// Opens "store.db" at `path`: a missing file makes (and saves) a new store, a plain SQLite
// file is migrated, anything else must open under `key`.
DbResult<Db> open_store_file(const std::filesystem::path& path, KeyView key);

// Seals the plain database file at `path` in place (by way of "db.migrating") and returns its
// content as an in-memory connection.
DbResult<sqlite::Connection> migrate_plain_store(const std::filesystem::path& path, KeyView key);

// An in-memory connection whose content is `image`; SQLite does not check the content here.
DbResult<sqlite::Connection> open_memory_store(std::span<const std::uint8_t> image);

// Serializes, seals and writes the image to "db.tmp", flushes it and renames it over
// "store.db". On failure the file keeps its last image.
DbResult<void> persist_store(Db& db);

// Saves once more (a failure is reported on standard error) and closes.
void close_store(Db db);

}  // namespace qv::db
