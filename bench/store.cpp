// Cost of one change to the sealed store (insert_message with its full save) against the bare
// parts of a save and against an on-disk SQLite database in WAL mode.
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "app/db/rows.hpp"
#include "app/db/schema.hpp"
#include "app/db/seal.hpp"
#include "app/db/store.hpp"
#include "app/platform/files.hpp"

#include "bench/timing.hpp"

namespace {

namespace fs = std::filesystem;
using qv::bench::Clock;
using namespace qv;

using qv::bench::check;
using qv::bench::ms_since;

const std::string kBody(200, 'x');

// Fills the connection with n sealed messages in one transaction, without saving.
void prefill(sqlite::Connection& c, std::size_t n, db::KeyView key) {
  check(c.exec("BEGIN").ok(), "begin");
  for (std::size_t i = 0; i < n; ++i) {
    auto st = c.prepare(
                   "INSERT INTO messages(account_id, dir, mid, body_enc, state, ts) "
                   "VALUES('AAAA-AAAA','out',?1,?2,'sent',?3)")
                  .value();
    auto sealed = db::seal_bytes(key, to_bytes(kBody)).value();
    check(st.bind_text(1, "p" + std::to_string(i)).ok() && st.bind_blob(2, sealed).ok() &&
              st.bind_int64(3, static_cast<std::int64_t>(i)).ok() && st.run().ok(),
          "prefill");
  }
  check(c.exec("COMMIT").ok(), "commit");
}

struct Figures {
  double change_ms, bare_ms, wal_ms;
  std::size_t image;
};

Figures run(const fs::path& dir, std::size_t n, int rounds) {
  fs::remove_all(dir);
  fs::create_directories(dir);
  auto key = db::derive_db_key(Key32{});
  auto db = db::open_store_file(dir / "store.db", key.span()).value();
  prefill(db.connection, n, key.span());
  check(db::persist_store(db).ok(), "save");

  auto t0 = Clock::now();
  for (int i = 0; i < rounds; ++i) {
    std::string mid = "n" + std::to_string(i);
    check(db::insert_message(db, {mid, "out", kBody, "sent", 1}, "AAAA-AAAA", key.span()).ok(),
          "insert");
  }
  double change = ms_since(t0) / rounds;

  std::size_t image = 0;
  t0 = Clock::now();
  for (int i = 0; i < rounds; ++i) {
    auto img = db.connection.serialize().value();
    image = img.bytes().size();
    auto sealed = db::seal_bytes(key.span(), img.bytes()).value();
    check(platform::write_file_synced(dir / "bare.tmp", sealed).ok(), "write");
    check(platform::rename_replace(dir / "bare.tmp", dir / "bare.db").ok(), "rename");
    check(platform::sync_dir(dir).ok(), "sync");
  }
  double bare = ms_since(t0) / rounds;

  sqlite3* raw = nullptr;
  check(sqlite3_open((dir / "wal.db").c_str(), &raw) == SQLITE_OK, "open wal");
  sqlite::Connection wal(raw);
  check(wal.exec("PRAGMA journal_mode=WAL").ok() && db::create_schema(wal).ok(), "wal schema");
  prefill(wal, n, key.span());
  t0 = Clock::now();
  for (int i = 0; i < rounds; ++i) {
    auto st = wal.prepare(
                     "INSERT OR IGNORE INTO messages(account_id, dir, mid, body_enc, state, "
                     "ts) VALUES(?1,?2,?3,?4,?5,?6)")
                  .value();
    auto sealed = db::seal_bytes(key.span(), to_bytes(kBody)).value();
    check(st.bind_text(1, "AAAA-AAAA").ok() && st.bind_text(2, "out").ok() &&
              st.bind_text(3, "n" + std::to_string(i)).ok() && st.bind_blob(4, sealed).ok() &&
              st.bind_text(5, "sent").ok() && st.bind_int64(6, 1).ok() && st.run().ok(),
          "wal insert");
  }
  double wal_ms = ms_since(t0) / rounds;
  return {change, bare, wal_ms, image};
}

}  // namespace

int main() {
  char tmpl[] = "/tmp/qv-bench-store-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  const fs::path root = tmpl;
  std::printf("%10s %10s %12s %10s %10s %8s %12s\n", "messages", "image MB", "change ms", "MB/s",
              "bare ms", "ratio", "WAL ms");
  struct {
    std::size_t n;
    int rounds;
  } sizes[] = {{1000, 50}, {10000, 20}, {100000, 10}};
  for (auto [n, rounds] : sizes) {
    auto f = run(root / std::to_string(n), n, rounds);
    double mb = static_cast<double>(f.image) / 1e6;
    std::printf("%10zu %10.2f %12.3f %10.1f %10.3f %8.2f %12.3f\n", n, mb, f.change_ms,
                mb / (f.change_ms / 1000), f.bare_ms, f.change_ms / f.bare_ms, f.wal_ms);
  }
  fs::remove_all(root);
  return 0;
}
