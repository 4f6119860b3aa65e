// A thin RAII layer over SQLite's C API: one connection, one prepared statement.
#pragma once

#include <openssl/crypto.h>
#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/bytes.hpp"
#include "core/result.hpp"

namespace qv::sqlite {

template <class T>
using SqlResult = Result<T, std::string>;

class Statement;
struct StatementCache;

// Sets SQLite's process-wide options; runs once, before the first connection of the process
// (a static initializer calls it before main, and opening a connection calls it again, which
// is then a no-op). Memory statistics are off: they take one process-wide mutex around every
// allocation, which every thread with a connection of its own would wait on.
void start_up();

// A database image in SQLite's own memory.
class Image {
 public:
  Image(unsigned char* data, std::size_t size) : data_(data), size_(size) {}
  Image(Image&& o) noexcept : data_(o.data_), size_(o.size_) { o.data_ = nullptr; }
  Image& operator=(Image&&) = delete;
  // The image is the whole store in plain: wiped before it is freed.
  ~Image() {
    if (data_) OPENSSL_cleanse(data_, size_);
    sqlite3_free(data_);
  }
  std::span<const std::uint8_t> bytes() const { return {data_, size_}; }

 private:
  unsigned char* data_;
  std::size_t size_;
};

// Owns one sqlite3 handle; closing errors are ignored.
class Connection {
 public:
  Connection() = default;
  explicit Connection(sqlite3* db) : db_(db) {}
  Connection(Connection&& o) noexcept : db_(o.db_), cache_(std::move(o.cache_)) {
    o.db_ = nullptr;
  }
  Connection& operator=(Connection&& o) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() { close(); }

  // Opens a database file for reading and writing (not created when missing).
  static SqlResult<Connection> open_file(const std::string& path);
  // Opens an empty in-memory database.
  static SqlResult<Connection> open_memory();

  // Runs one or more statements without parameters; the first failure ends the batch.
  SqlResult<void> exec(const char* sql);
  SqlResult<Statement> prepare(std::string_view sql);
  // The same, but kept prepared on this connection for the next call with the same text:
  // the statement is reset and its parameters cleared when it is released. For fixed SQL
  // texts only. A text already in use (nested) gets a statement of its own.
  SqlResult<Statement> prepare_cached(std::string_view sql);
  // How many statements this connection keeps prepared.
  std::size_t cached_statements() const;
  // The whole of schema "main" as one database image.
  SqlResult<Image> serialize();
  // Makes `buffer` (from sqlite3_malloc64, `size` bytes) the content of schema "main".
  // SQLite owns the buffer from here on, also when it refuses it, and may grow it.
  SqlResult<void> deserialize(unsigned char* buffer, std::int64_t size);

  std::string errmsg() const { return db_ ? sqlite3_errmsg(db_) : "out of memory"; }
  sqlite3* get() const { return db_; }
  explicit operator bool() const { return db_ != nullptr; }
  // Finalizes the kept statements that are not in use, then closes.
  void close();

 private:
  sqlite3* db_ = nullptr;
  // Shared with the statements lent out, so that one released after its connection closed
  // finalizes itself instead of going back.
  std::shared_ptr<StatementCache> cache_;
};

enum class Step : std::uint8_t { Row, Done };

// One prepared statement; parameters are numbered from 1, columns from 0.
class Statement {
 public:
  Statement(Statement&& o) noexcept
      : db_(o.db_), st_(o.st_), home_(std::move(o.home_)), in_use_(o.in_use_) {
    o.st_ = nullptr;
    o.in_use_ = nullptr;
  }
  Statement& operator=(Statement&&) = delete;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  SqlResult<void> bind_text(int index, std::string_view text);
  SqlResult<void> bind_blob(int index, std::span<const std::uint8_t> blob);
  SqlResult<void> bind_int64(int index, std::int64_t value);

  SqlResult<Step> step();
  // Steps a statement that returns no rows to its end.
  SqlResult<void> run();

  int column_type(int col) const { return sqlite3_column_type(st_, col); }
  // Empty when the column holds another type.
  std::optional<std::string> column_text(int col) const;
  std::optional<Bytes> column_blob(int col) const;
  std::optional<std::int64_t> column_int64(int col) const;

 private:
  friend class Connection;
  Statement(sqlite3* db, sqlite3_stmt* st) : db_(db), st_(st) {}
  Statement(sqlite3* db, sqlite3_stmt* st, std::weak_ptr<StatementCache> home, bool* in_use)
      : db_(db), st_(st), home_(std::move(home)), in_use_(in_use) {}
  SqlResult<void> check(int rc);

  sqlite3* db_;
  sqlite3_stmt* st_;
  // Set for a statement lent by its connection's cache: the slot's mark that it is out.
  std::weak_ptr<StatementCache> home_;
  bool* in_use_ = nullptr;
};

}  // namespace qv::sqlite
