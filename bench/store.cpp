// Cost of one change to the sealed store (insert_message with its save: one journal record)
// against the whole-image save (a compaction) and an on-disk SQLite database in WAL mode
// inserting the same row, with the bytes each wrote to the disk (/proc/self/io); then the
// opening of the store with a journal just below its compaction size beside one without, and
// the unlock that the opening is part of (the password's derivation, then the opening).
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/platform/files.hpp"
#include "app/store/rows.hpp"
#include "app/store/schema.hpp"
#include "app/store/seal.hpp"
#include "app/store/store.hpp"
#include "core/identity/identity_file.hpp"

#include "bench/timing.hpp"

namespace {

namespace fs = std::filesystem;
using qv::bench::Clock;
using namespace qv;

using qv::bench::check;
using qv::bench::ms_since;

const std::string kBody(200, 'x');

// Bytes this process has caused to be written to the disk so far.
std::uint64_t written_bytes() {
  std::ifstream io("/proc/self/io");
  std::string name;
  std::uint64_t value = 0;
  while (io >> name >> value)
    if (name == "write_bytes:") return value;
  return 0;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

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

void compact(db::Db& db) {
  auto taken = db::take_image(db, db::Compact::now);
  check(taken.ok() && db::write_image(std::move(*taken)).ok(), "compaction");
}

struct Figures {
  std::size_t image = 0;
  double change_ms = 0, whole_ms = 0, wal_ms = 0;
  double change_bytes = 0, whole_bytes = 0, wal_bytes = 0;
  double open_ms = 0, open_journal_ms = 0;
  std::uint64_t journal = 0, records = 0;
  // Texts of kLongText bytes saved as the saver saves them, over one whole compaction cycle:
  // disk bytes per byte of text, and the same estimated for the rule before.
  double per_text_byte = 0, per_text_byte_old = 0;
  std::uint64_t cycle_texts = 0;
};

// The size of the texts the disk cost per byte of text is measured with.
constexpr std::size_t kLongText = 3900;

// Opens a copy of the store's files (the copy is not timed), `rounds` times.
double time_open(const fs::path& from, const fs::path& scratch, db::KeyView key, int rounds) {
  std::vector<double> times;
  for (int i = 0; i < rounds; ++i) {
    fs::remove_all(scratch);
    fs::create_directories(scratch);
    for (const char* f : {"store.db", "store.journal"})
      if (fs::exists(from / f)) fs::copy_file(from / f, scratch / f);
    auto t0 = Clock::now();
    auto db = db::open_store_file(scratch / "store.db", key);
    times.push_back(ms_since(t0));
    check(db.ok(), "open");
  }
  return median(times);
}

Figures run(const fs::path& dir, std::size_t n, int rounds) {
  Figures f;
  fs::remove_all(dir);
  fs::create_directories(dir);
  auto key = db::derive_db_key(Key32{});
  auto db = db::open_store_file(dir / "store.db", key.span()).value();
  prefill(db.connection, n, key.span());
  compact(db);
  f.image = static_cast<std::size_t>(fs::file_size(dir / "store.db"));
  f.open_ms = time_open(dir, dir / "scratch", key.span(), 5);

  std::uint64_t w0 = written_bytes();
  auto t0 = Clock::now();
  for (int i = 0; i < rounds; ++i) {
    std::string mid = "n" + std::to_string(i);
    check(db::insert_message(db, {mid, "out", kBody, "sent", 1}, "AAAA-AAAA", key.span()).ok() &&
              db::persist_store(db).ok(),
          "insert");
  }
  f.change_ms = ms_since(t0) / rounds;
  f.change_bytes = static_cast<double>(written_bytes() - w0) / rounds;

  const int whole_rounds = std::max(3, rounds / 5);
  w0 = written_bytes();
  t0 = Clock::now();
  for (int i = 0; i < whole_rounds; ++i) compact(db);
  f.whole_ms = ms_since(t0) / whole_rounds;
  f.whole_bytes = static_cast<double>(written_bytes() - w0) / whole_rounds;

  // A journal of single changes up to just below its compaction weight.
  for (int i = 0;; ++i) {
    auto s = db::journal_status(db);
    const std::uint64_t per_record = s.records ? s.bytes / s.records : 512;
    if (s.weight + 2 * (per_record + db::journal_weight(0, 1)) > s.compaction_at) break;
    std::string mid = "j" + std::to_string(i);
    check(db::insert_message(db, {mid, "out", kBody, "sent", 1}, "AAAA-AAAA", key.span()).ok() &&
              db::persist_store(db).ok(),
          "journal insert");
  }
  auto s = db::journal_status(db);
  f.journal = s.bytes;
  f.records = s.records;
  f.open_journal_ms = time_open(dir, dir / "scratch", key.span(), 5);

  sqlite3* raw = nullptr;
  check(sqlite3_open((dir / "wal.db").c_str(), &raw) == SQLITE_OK, "open wal");
  sqlite::Connection wal(raw);
  check(wal.exec("PRAGMA journal_mode=WAL").ok() && db::create_schema(wal).ok(), "wal schema");
  prefill(wal, n, key.span());
  w0 = written_bytes();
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
  f.wal_ms = ms_since(t0) / rounds;
  f.wal_bytes = static_cast<double>(written_bytes() - w0) / rounds;

  // Disk bytes per byte of text over one compaction cycle, saved as the saver does: from an
  // empty journal through the compaction that its filling starts.
  {
    compact(db);
    const std::string text(kLongText, 't');
    const std::uint64_t w_cycle = written_bytes();
    std::uint64_t texts = 0, record_bytes = 0;
    for (bool due = false;; ++texts) {
      std::string mid = "c" + std::to_string(texts);
      check(db::insert_message(db, {mid, "out", text, "sent", 1}, "AAAA-AAAA", key.span()).ok(),
            "cycle insert");
      auto taken = db::take_image(db);
      check(taken.ok() && db::write_image(std::move(*taken)).ok(), "cycle save");
      if (due) break;
      auto s = db::journal_status(db);
      due = s.weight > s.compaction_at;
      if (due) record_bytes = s.bytes / std::max<std::uint64_t>(1, s.records);
    }
    db::wait_compacted(db);
    ++texts;
    f.cycle_texts = texts;
    f.per_text_byte = static_cast<double>(written_bytes() - w_cycle) /
                      static_cast<double>(texts * kLongText);
    // The rule before: compacted once the journal's bytes passed max(512 KiB, image / 64).
    const double image_now = static_cast<double>(fs::file_size(dir / "store.db"));
    const double old_cycle = std::max(512.0 * 1024, image_now / 64) /
                             static_cast<double>(std::max<std::uint64_t>(1, record_bytes));
    const double per_text_disk =
        static_cast<double>(written_bytes() - w_cycle) / static_cast<double>(texts);
    const double journal_share = per_text_disk - image_now / static_cast<double>(texts);
    f.per_text_byte_old = (journal_share + image_now / old_cycle) / static_cast<double>(kLongText);
  }
  return f;
}

}  // namespace

// The password derivation of unlocking (opening the identity file), which comes before the
// store is opened.
double derive_ms() {
  Key32 seed;
  seed.fill(7);
  const std::string file = seal_identity_file(seed, "bench", 1, "bench-password").value();
  std::vector<double> times;
  for (int i = 0; i < 5; ++i) {
    auto t0 = Clock::now();
    check(open_identity_file(file, "bench-password").ok(), "identity file");
    times.push_back(ms_since(t0));
  }
  return median(times);
}

int main() {
  char tmpl[] = "/tmp/qv-bench-store-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  const fs::path root = tmpl;
  struct {
    std::size_t n;
    int rounds;
  } sizes[] = {{1000, 100}, {10000, 100}, {100000, 100}};
  std::vector<std::pair<std::size_t, Figures>> all;
  for (auto [n, rounds] : sizes) all.emplace_back(n, run(root / std::to_string(n), n, rounds));
  fs::remove_all(root);

  std::printf("one change (insert_message and its save)\n");
  std::printf("%9s %9s | %10s %8s %10s | %10s %11s | %10s %8s | %6s\n", "messages",
              "image MB", "change ms", "bytes", "+compact", "whole ms", "bytes", "WAL ms", "bytes",
              "ratio");
  for (auto& [n, f] : all) {
    // A compaction's share of each change, over the changes a full journal holds.
    const double share = f.records ? f.whole_bytes / static_cast<double>(f.records) : 0;
    std::printf("%9zu %9.2f | %10.3f %8.0f %10.0f | %10.3f %11.0f | %10.3f %8.0f | %6.2f\n", n,
                static_cast<double>(f.image) / 1e6, f.change_ms, f.change_bytes,
                f.change_bytes + share, f.whole_ms, f.whole_bytes, f.wal_ms, f.wal_bytes,
                f.change_ms / f.wal_ms);
  }
  std::printf("  aim: change at most 2x the WAL insert (ratio <= 2.00) and under 65536 bytes "
              "written, at every size ('+compact': with its share of the compactions)\n");
  std::printf("  compaction (the whole-image save and a new journal): the 'whole ms' column\n\n");

  const double derive = derive_ms();
  std::printf("unlocking: the password's derivation (%.1f ms) and open_store_file (read, open, "
              "replay)\n", derive);
  std::printf("%9s | %10s %10s | %10s %8s %10s %10s | %6s\n", "messages", "open ms",
              "unlock ms", "journal MB", "records", "open ms", "unlock ms", "ratio");
  for (auto& [n, f] : all)
    std::printf("%9zu | %10.1f %10.1f | %10.2f %8llu %10.1f %10.1f | %6.2f\n", n, f.open_ms,
                derive + f.open_ms, static_cast<double>(f.journal) / 1e6,
                static_cast<unsigned long long>(f.records), f.open_journal_ms,
                derive + f.open_journal_ms, (derive + f.open_journal_ms) / (derive + f.open_ms));
  std::printf("  aim: unlock with a journal just below its compaction weight at most 1.2x unlock "
              "without one (ratio <= 1.20)\n\n");

  std::printf("disk bytes written per byte of text stored (texts of %zu bytes, saved as the "
              "saver does, over one compaction cycle)\n", kLongText);
  std::printf("%9s | %12s %10s | %10s\n", "messages", "cycle texts", "per byte", "before");
  for (auto& [n, f] : all)
    std::printf("%9zu | %12llu %10.1f | %10.1f\n", n,
                static_cast<unsigned long long>(f.cycle_texts), f.per_text_byte,
                f.per_text_byte_old);
  std::printf("  aim: at most 10 at 10,000 and at 100,000 messages; 'before': the same cycle "
              "under the rule before (a compaction per max(512 KiB, image/64) of journal)\n");
  return 0;
}
