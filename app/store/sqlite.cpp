#include "app/store/sqlite.hpp"

#include <functional>
#include <limits>
#include <mutex>
#include <string>
#include <unordered_map>

namespace qv::sqlite {

void start_up() {
  static std::once_flag once;
  // Refused (and harmless) when SQLite was initialized before; nothing else is to be done then.
  std::call_once(once, [] { (void)sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0); });
}

namespace {
// Before main, and so before any thread of the program can have opened a connection.
[[maybe_unused]] const bool started_up = (start_up(), true);
}  // namespace

struct StatementCache {
  struct Slot {
    sqlite3_stmt* st = nullptr;
    bool in_use = false;
  };
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  // The row functions' texts are a few dozen; past this a text is prepared each time.
  static constexpr std::size_t kMaxSlots = 128;
  // Slots are never erased while the cache lives, so the addresses lent out stay valid.
  std::unordered_map<std::string, Slot, Hash, std::equal_to<>> slots;

  StatementCache() = default;
  StatementCache(const StatementCache&) = delete;
  StatementCache& operator=(const StatementCache&) = delete;
  // What is not lent out; a lent statement finalizes itself when released.
  ~StatementCache() {
    for (auto& [sql, slot] : slots)
      if (!slot.in_use) sqlite3_finalize(slot.st);
  }
};

Connection& Connection::operator=(Connection&& o) noexcept {
  if (this != &o) {
    close();
    db_ = o.db_;
    cache_ = std::move(o.cache_);
    o.db_ = nullptr;
  }
  return *this;
}

void Connection::close() {
  // The kept statements go first, so that closing does not leave the handle a zombie.
  cache_.reset();
  if (db_) sqlite3_close_v2(db_);
  db_ = nullptr;
}

static SqlResult<Connection> open_with(const char* name, int flags) {
  start_up();
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(name, &db, flags, nullptr);
  Connection conn(db);
  if (rc != SQLITE_OK) return err(conn ? conn.errmsg() : std::string(sqlite3_errstr(rc)));
  return conn;
}

SqlResult<Connection> Connection::open_file(const std::string& path) {
  return open_with(path.c_str(), SQLITE_OPEN_READWRITE);
}

SqlResult<Connection> Connection::open_memory() {
  return open_with(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_MEMORY);
}

SqlResult<void> Connection::exec(const char* sql) {
  char* msg = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &msg) != SQLITE_OK) {
    std::string text = msg ? msg : errmsg();
    sqlite3_free(msg);
    return err(std::move(text));
  }
  return {};
}

// One compiled statement, owned by the caller.
static SqlResult<sqlite3_stmt*> compile(sqlite3* db, std::string_view sql) {
  if (sql.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()))
    return err(std::string("statement too long"));
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &st, nullptr) !=
      SQLITE_OK) {
    sqlite3_finalize(st);
    return err(std::string(db ? sqlite3_errmsg(db) : "out of memory"));
  }
  return st;
}

SqlResult<Statement> Connection::prepare(std::string_view sql) {
  return Statement(db_, TRY(compile(db_, sql)));
}

SqlResult<Statement> Connection::prepare_cached(std::string_view sql) {
  if (!db_) return err(errmsg());
  if (!cache_) cache_ = std::make_shared<StatementCache>();
  auto it = cache_->slots.find(sql);
  if (it == cache_->slots.end()) {
    if (cache_->slots.size() >= StatementCache::kMaxSlots) return prepare(sql);
    sqlite3_stmt* st = TRY(compile(db_, sql));
    it = cache_->slots.emplace(std::string(sql), StatementCache::Slot{st, false}).first;
  } else if (it->second.in_use) {
    return prepare(sql);
  }
  it->second.in_use = true;
  return Statement(db_, it->second.st, cache_, &it->second.in_use);
}

std::size_t Connection::cached_statements() const { return cache_ ? cache_->slots.size() : 0; }

SqlResult<Image> Connection::serialize() {
  sqlite3_int64 size = -1;
  unsigned char* data = sqlite3_serialize(db_, "main", &size, 0);
  if (!data) {
    // A database without a single page serializes to nothing: an image of 0 bytes.
    if (size == 0) return Image(nullptr, 0);
    return err(errmsg());
  }
  return Image(data, static_cast<std::size_t>(size));
}

SqlResult<void> Connection::deserialize(unsigned char* buffer, std::int64_t size) {
  int rc = sqlite3_deserialize(db_, "main", buffer, size, size,
                               SQLITE_DESERIALIZE_FREEONCLOSE | SQLITE_DESERIALIZE_RESIZEABLE);
  if (rc != SQLITE_OK) return err(errmsg());
  return {};
}

Statement::~Statement() {
  if (!in_use_) {
    sqlite3_finalize(st_);
    return;
  }
  if (auto home = home_.lock()) {
    // A reset statement holds no read transaction and keeps none of the last call's values;
    // the error a failed step left is reported again here and not needed.
    (void)sqlite3_reset(st_);
    (void)sqlite3_clear_bindings(st_);
    *in_use_ = false;
  } else {
    sqlite3_finalize(st_);
  }
}

SqlResult<void> Statement::check(int rc) {
  if (rc != SQLITE_OK) return err(std::string(sqlite3_errmsg(db_)));
  return {};
}

SqlResult<void> Statement::bind_text(int index, std::string_view text) {
  return check(
      sqlite3_bind_text64(st_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

SqlResult<void> Statement::bind_blob(int index, std::span<const std::uint8_t> blob) {
  // A null pointer would bind NULL; an empty blob must stay a BLOB.
  static const std::uint8_t empty = 0;
  return check(sqlite3_bind_blob64(st_, index, blob.empty() ? &empty : blob.data(), blob.size(),
                                   SQLITE_TRANSIENT));
}

SqlResult<void> Statement::bind_int64(int index, std::int64_t value) {
  return check(sqlite3_bind_int64(st_, index, value));
}

SqlResult<Step> Statement::step() {
  int rc = sqlite3_step(st_);
  if (rc == SQLITE_ROW) return Step::Row;
  if (rc == SQLITE_DONE) return Step::Done;
  return err(std::string(sqlite3_errmsg(db_)));
}

SqlResult<void> Statement::run() {
  while (true) {
    if (TRY(step()) == Step::Done) return {};
  }
}

std::optional<std::string> Statement::column_text(int col) const {
  if (column_type(col) != SQLITE_TEXT) return std::nullopt;
  auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st_, col));
  return std::string(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(st_, col)));
}

std::optional<Bytes> Statement::column_blob(int col) const {
  if (column_type(col) != SQLITE_BLOB) return std::nullopt;
  auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(st_, col));
  auto n = static_cast<std::size_t>(sqlite3_column_bytes(st_, col));
  return p ? Bytes(p, p + n) : Bytes();
}

std::optional<std::int64_t> Statement::column_int64(int col) const {
  if (column_type(col) != SQLITE_INTEGER) return std::nullopt;
  return sqlite3_column_int64(st_, col);
}

}  // namespace qv::sqlite
