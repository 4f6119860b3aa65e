// A thin RAII layer over SQLite's C API: one connection, one prepared statement.
#pragma once

#include <openssl/crypto.h>
#include <sqlite3.h>

#include <cstdint>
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
  Connection(Connection&& o) noexcept : db_(o.db_) { o.db_ = nullptr; }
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
  // The whole of schema "main" as one database image.
  SqlResult<Image> serialize();
  // Makes `buffer` (from sqlite3_malloc64, `size` bytes) the content of schema "main".
  // SQLite owns the buffer from here on, also when it refuses it, and may grow it.
  SqlResult<void> deserialize(unsigned char* buffer, std::int64_t size);

  std::string errmsg() const { return db_ ? sqlite3_errmsg(db_) : "out of memory"; }
  sqlite3* get() const { return db_; }
  explicit operator bool() const { return db_ != nullptr; }
  void close();

 private:
  sqlite3* db_ = nullptr;
};

enum class Step : std::uint8_t { Row, Done };

// One prepared statement; parameters are numbered from 1, columns from 0.
class Statement {
 public:
  Statement(Statement&& o) noexcept : db_(o.db_), st_(o.st_) { o.st_ = nullptr; }
  Statement& operator=(Statement&&) = delete;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement() { sqlite3_finalize(st_); }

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
  SqlResult<void> check(int rc);

  sqlite3* db_;
  sqlite3_stmt* st_;
};

}  // namespace qv::sqlite
