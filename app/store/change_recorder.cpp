#include "app/store/change_recorder.hpp"

#include <string>
#include <string_view>

#include "core/crypto/secret.hpp"

namespace qv::db {

namespace {

// SQLite's AUTOINCREMENT counters, encoded as a record holds them.
Bytes read_counters(sqlite3* db) {
  Bytes out;
  sqlite3_stmt* st = nullptr;
  // Missing until the first AUTOINCREMENT table exists: then there is nothing to count.
  if (sqlite3_prepare_v2(db, "SELECT name, seq FROM sqlite_sequence ORDER BY name", -1, &st,
                         nullptr) != SQLITE_OK) {
    sqlite3_finalize(st);
    return out;
  }
  while (sqlite3_step(st) == SQLITE_ROW) {
    const auto* name = sqlite3_column_text(st, 0);
    const int n = sqlite3_column_bytes(st, 0);
    if (!name || n > 255) continue;
    out.push_back(static_cast<std::uint8_t>(n));
    out.insert(out.end(), name, name + n);
    std::uint8_t v[8];
    put_u64(v, static_cast<std::uint64_t>(sqlite3_column_int64(st, 1)));
    out.insert(out.end(), v, v + 8);
  }
  sqlite3_finalize(st);
  return out;
}

// Calls `each` with the name and value of every counter a record holds; false when they do
// not read, or when `each` says so.
template <class Each>
bool for_each_counter(std::span<const std::uint8_t> in, Each each) {
  std::size_t at = 0;
  while (at < in.size()) {
    const std::size_t n = in[at];
    if (in.size() - at < 1 + n + 8) return false;
    const std::string_view name(reinterpret_cast<const char*>(in.data() + at + 1), n);
    if (!each(name, static_cast<sqlite3_int64>(get_u64(in.data() + at + 1 + n)))) return false;
    at += 1 + n + 8;
  }
  return true;
}

}  // namespace

bool counters_read(std::span<const std::uint8_t> in) {
  return for_each_counter(in, [](std::string_view, sqlite3_int64) { return true; });
}

bool apply_counters(sqlite3* db, std::span<const std::uint8_t> in) {
  return for_each_counter(in, [db](std::string_view name, sqlite3_int64 seq) {
    for (const char* sql : {"UPDATE sqlite_sequence SET seq=?2 WHERE name=?1",
                            "INSERT INTO sqlite_sequence(name, seq) VALUES(?1, ?2)"}) {
      sqlite3_stmt* st = nullptr;
      const bool done =
          sqlite3_prepare_v2(db, sql, -1, &st, nullptr) == SQLITE_OK &&
          sqlite3_bind_text(st, 1, name.data(), static_cast<int>(name.size()), SQLITE_TRANSIENT) ==
              SQLITE_OK &&
          sqlite3_bind_int64(st, 2, seq) == SQLITE_OK && sqlite3_step(st) == SQLITE_DONE;
      sqlite3_finalize(st);
      if (!done) return false;
      if (sqlite3_changes(db) > 0) return true;
    }
    return false;
  });
}

std::optional<ChangeRecorder> ChangeRecorder::attach(sqlite::Connection& connection) {
  sqlite3_session* s = nullptr;
  if (sqlite3session_create(connection.get(), "main", &s) != SQLITE_OK) return std::nullopt;
  // Every table with a primary key; SQLite's AUTOINCREMENT counters (sqlite_sequence) have
  // none and go into each record on their own.
  if (sqlite3session_attach(s, nullptr) != SQLITE_OK) {
    sqlite3session_delete(s);
    return std::nullopt;
  }
  ChangeRecorder r(connection.get(), s);
  r.counters_ = read_counters(connection.get());
  return r;
}

ChangeRecorder& ChangeRecorder::operator=(ChangeRecorder&& o) noexcept {
  if (this != &o) {
    if (session_) sqlite3session_delete(session_);
    db_ = o.db_;
    session_ = o.session_;
    counters_ = std::move(o.counters_);
    o.session_ = nullptr;
  }
  return *this;
}

ChangeRecorder::~ChangeRecorder() {
  if (session_) sqlite3session_delete(session_);
}

bool ChangeRecorder::empty() const {
  return session_ && sqlite3session_isempty(session_) && read_counters(db_) == counters_;
}

JournalResult<void> ChangeRecorder::restart() {
  if (session_) sqlite3session_delete(session_);
  session_ = nullptr;
  if (sqlite3session_create(db_, "main", &session_) != SQLITE_OK ||
      sqlite3session_attach(session_, nullptr) != SQLITE_OK) {
    if (session_) sqlite3session_delete(session_);
    session_ = nullptr;
    return err(std::string("变更记录无法开始"));
  }
  counters_ = read_counters(db_);
  return {};
}

JournalResult<Bytes> ChangeRecorder::take() {
  if (!session_) return err(std::string("变更记录无法开始"));
  const Bytes counters = read_counters(db_);
  if (sqlite3session_isempty(session_) && counters == counters_) return Bytes{};
  int n = 0;
  void* p = nullptr;
  int rc = sqlite3session_isempty(session_) ? SQLITE_OK
                                             : sqlite3session_patchset(session_, &n, &p);
  if (rc != SQLITE_OK) {
    if (p) OPENSSL_cleanse(p, static_cast<std::size_t>(n));
    sqlite3_free(p);
    (void)restart();
    return err(std::string("变更记录失败：") + sqlite3_errstr(rc));
  }
  const auto len = static_cast<std::uint32_t>(n);
  // Sized once: a buffer that grew would leave plain changes behind in the one it replaced.
  Bytes out;
  out.reserve(4 + len + counters.size());
  out.assign({static_cast<std::uint8_t>(len), static_cast<std::uint8_t>(len >> 8),
              static_cast<std::uint8_t>(len >> 16), static_cast<std::uint8_t>(len >> 24)});
  const auto* b = static_cast<std::uint8_t*>(p);
  if (n > 0) out.insert(out.end(), b, b + n);
  if (p) OPENSSL_cleanse(p, static_cast<std::size_t>(n));
  sqlite3_free(p);
  out.insert(out.end(), counters.begin(), counters.end());
  TRY_VOID(restart());
  return out;
}

}  // namespace qv::db
