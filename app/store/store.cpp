#include "app/store/store.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "app/platform/files.hpp"
#include "app/store/schema.hpp"

namespace qv::db {

namespace {

constexpr char kSqliteHeader[16] = "SQLite format 3";  // with its terminating zero byte
// Opening a store costs about what its image's size says; replaying its journal costs about
// the journal's size again plus a fixed amount per record (opening it, and SQLite's work per
// change), here in bytes of image that cost as much to load. The journal is compacted once
// that weight passes a third of the image: with the password's derivation that unlocking
// does first, a full journal adds under a fifth to unlocking, and the image is rewritten
// rarely enough that a text costs the disk a few times its size.
constexpr std::uint64_t kRecordWeight = 2816;
constexpr std::uint64_t kCompactionFloor = 2u << 20;
constexpr std::uint64_t kCompactionShare = 3;

std::filesystem::path folder_of(const std::filesystem::path& path) {
  auto dir = path.parent_path();
  return dir.empty() ? std::filesystem::path(".") : dir;
}

// Writes `data` to `tmp`, flushed, and renames it over `target`; the folder is flushed after
// the rename so that the new name survives a power loss too. `rename_prefix` goes before the
// text of a failed rename.
DbResult<void> replace_file(const std::filesystem::path& tmp, const std::filesystem::path& target,
                            std::span<const std::uint8_t> data, const char* rename_prefix,
                            bool steps = false) {
  TRY_VOID(platform::write_file_synced(tmp, data));
  if (steps) TRY_VOID(check_save_step(SaveStep::image_written));
  auto renamed = platform::rename_replace(tmp, target);
  if (!renamed) return err(rename_prefix + renamed.error());
  return platform::sync_dir(folder_of(target));
}

}  // namespace

// The saves of one store, in the order they were taken. Whoever writes holds `io` and writes
// every save queued up to its own, so that a journal record never goes out before one taken
// earlier; taking a save only holds `state`, for a moment.
//
// A compaction that falls due on the way writes its image on a thread of its own, so that no
// save waits for it: its changes go into the journal first, like any save's, and so do the
// saves after it, which are also kept for the new journal. Only the switch to the new image
// and journal holds `io`: the new journal, holding those saves, is written and flushed under
// its temporary name before the new image is renamed into place, so that a crash between
// the two renames leaves it to be found there (open_store_file looks).
struct Db::Writer {
  Writer(std::filesystem::path p, KeyView k) : path(std::move(p)), key(k) {}
  ~Writer() {
    wait_compacted();
    if (compactor.joinable()) compactor.join();
  }

  struct Entry {
    Entry() = default;
    Entry(Entry&&) = default;
    ~Entry() { wipe(changes); }  // plain rows, as the image is
    std::uint64_t number = 0;
    Bytes changes;                    // a patchset: alone, or with a background compaction
    std::optional<sqlite::Image> image;  // the whole store: a compaction
    bool background = false;  // `changes` are journalled and `image` written meanwhile
  };

  const std::filesystem::path path;  // "store.db"
  const SecretKey32 key;

  std::mutex state;
  // Under `state`:
  std::deque<Entry> queue;
  std::uint64_t taken = 0;    // saves numbered so far
  std::uint64_t durable = 0;  // every save up to this one is on disk
  bool compact_due = true;    // the next save writes the whole image
  std::string last_error;

  std::mutex io;
  // Under `io`:
  enum class Journal : std::uint8_t {
    intact,   // `journal` extends the image on disk up to `durable`
    missing,  // no journal for that image yet: the next record starts one
    broken,   // disk lags memory by changes no record holds: only compaction mends it
  };
  Journal journal_state = Journal::broken;
  JournalFile journal;
  ImageId image{};  // of "store.db" on disk
  std::uint64_t image_bytes = 0;
  bool compacting = false;  // a compaction's image is being written by `compactor`
  std::uint64_t generation = 0;  // whole images written in the foreground so far
  std::vector<Bytes> tail;  // while compacting: the changes journalled since its image
  std::condition_variable_any compacted;  // `compacting` went false
  std::thread compactor;

  std::filesystem::path journal_path() const { return folder_of(path) / kJournalFile; }

  DbResult<void> write_changes(const Bytes& changes) {
    if (journal_state == Journal::broken) return err(broken_reason());
    if (changes.empty()) return {};
    auto written = [&]() -> DbResult<void> {
      if (journal_state == Journal::missing) {
        journal = TRY(JournalFile::create(journal_path(), image));
        journal_state = Journal::intact;
      }
      auto record = TRY(journal_record(key.span(), image, journal.records(), changes));
      return journal.append(record);
    }();
    if (!written) journal_state = Journal::broken;
    if (written && compacting) tail.push_back(changes);
    return written;
  }

  // Image first, then a new empty journal: a crash between the two leaves the old journal
  // naming the old image, so that it is ignored rather than replayed twice.
  DbResult<void> write_whole(const sqlite::Image& plain) {
    ++generation;  // a compaction still being written is older: it gives way
    journal_state = Journal::broken;
    auto sealed = TRY(seal_bytes(key.span(), plain.bytes()));
    TRY_VOID(replace_file(folder_of(path) / "db.tmp", path, sealed, "", true));
    image = image_id_of(sealed);
    image_bytes = sealed.size();
    journal.close();
    journal_state = Journal::missing;
    // The image holds everything: a journal that cannot be started now is started by the
    // next record, whose save fails if it cannot be.
    if (!check_save_step(SaveStep::image_renamed)) return {};
    if (auto created = JournalFile::create(journal_path(), image)) {
      journal = std::move(*created);
      journal_state = Journal::intact;
    }
    return {};
  }

  // A background compaction's entry: its changes as a record, then its image on the
  // compactor; a journal that cannot take the record is mended by writing the image now.
  DbResult<void> write_background(Entry& entry) {
    auto written = write_changes(entry.changes);
    if (!written || journal_state != Journal::intact) return write_whole(*entry.image);
    // One compaction at a time; the running one will do.
    if (compacting) return {};
    compacting = true;
    tail.clear();
    if (compactor.joinable()) compactor.join();  // ended: `compacting` was false
    compactor = std::thread([this, plain = std::make_shared<sqlite::Image>(
                                       std::move(*entry.image)),
                             started = generation]() mutable {
      compact(std::move(plain), started);
    });
    return {};
  }

  void compact(std::shared_ptr<sqlite::Image> plain, std::uint64_t started) {
    // A name of its own: a foreground compaction may write "db.tmp" meanwhile.
    const auto tmp = folder_of(path) / "db.next";
    auto sealed = seal_bytes(key.span(), plain->bytes());
    plain.reset();
    auto written = [&]() -> DbResult<void> {
      if (!sealed) return err(sealed.error());
      TRY_VOID(platform::write_file_synced(tmp, *sealed));
      return check_save_step(SaveStep::image_written);
    }();
    std::unique_lock held(io);
    const bool superseded = generation != started;
    auto switched = [&]() -> DbResult<void> {
      TRY_VOID(std::move(written));
      if (superseded) return {};
      const ImageId id = image_id_of(*sealed);
      std::vector<Bytes> records;
      for (std::size_t i = 0; i < tail.size(); ++i)
        records.push_back(TRY(journal_record(key.span(), id, i, tail[i])));
      auto fresh = TRY(JournalFile::prepare(journal_path(), id, records));
      // Up to here the old image and its journal hold everything, and stay.
      TRY_VOID(platform::rename_replace(tmp, path));
      journal.close();
      image = id;
      image_bytes = sealed->size();
      // The old journal does not extend the new image: until the new one is in place, only
      // a compaction brings disk and memory together again.
      journal_state = Journal::broken;
      TRY_VOID(platform::sync_dir(folder_of(path)));
      TRY_VOID(check_save_step(SaveStep::image_renamed));
      TRY_VOID(fresh.install(journal_path()));
      journal = std::move(fresh);
      journal_state = Journal::intact;
      return {};
    }();
    if (superseded || !switched) {
      std::error_code ignored;
      std::filesystem::remove(tmp, ignored);
    }
    for (Bytes& b : tail) wipe(b);
    tail.clear();
    compacting = false;
    if (!switched) {
      std::fprintf(stderr, "[db] 整理失败：%s\n", switched.error().c_str());
      std::lock_guard lock(state);
      last_error = switched.error();
      compact_due = true;
    }
    compacted.notify_all();
  }

  void wait_compacted() {
    std::unique_lock held(io);
    compacted.wait(held, [this] { return !compacting; });
  }

  std::string broken_reason() {
    std::lock_guard lock(state);
    return last_error.empty() ? std::string("变更日志需要整理") : last_error;
  }

  bool over_threshold() const {
    return !compacting && journal_state == Journal::intact &&
           journal_weight(journal.size(), journal.records()) > compaction_size(image_bytes);
  }
};

std::uint64_t journal_weight(std::uint64_t bytes, std::uint64_t records) {
  return bytes + records * kRecordWeight;
}

std::uint64_t compaction_size(std::uint64_t image_bytes) {
  return std::max<std::uint64_t>(kCompactionFloor, image_bytes / kCompactionShare);
}

namespace {

void close_now(Db& db) {
  if (!db.connection) return;
  // The image is written once more at every close, so that the journal starts empty next time.
  auto saved = [&]() -> DbResult<void> {
    return write_image(TRY(take_image(db, Compact::now)));
  }();
  if (!saved) std::fprintf(stderr, "[db] 关闭落盘失败：%s\n", saved.error().c_str());
  db.changes.reset();  // the session goes before its connection
  {
    std::lock_guard io(db.writer->io);
    db.writer->journal.close();
  }
  db.connection.close();
  db.path.clear();
  db.key.wipe();
  db.folder_lock.release();  // only once the last save is on disk
}

DbResult<Db> new_store(const std::filesystem::path& path, KeyView key) {
  auto conn = TRY(sqlite::Connection::open_memory());
  TRY_VOID(create_schema(conn));
  Db db(path, std::move(conn), key);
  // On failure `db` is released here, which tries the save once more.
  TRY_VOID(persist_store(db));
  return db;
}

struct Migrated {
  sqlite::Connection connection;
  ImageId image;
  std::uint64_t image_bytes;
};

DbResult<Migrated> migrate(const std::filesystem::path& path, KeyView key) {
  auto plain = TRY(sqlite::Connection::open_file(path.string()));
  auto image = plain.serialize();
  if (!image) return err("迁移读取失败：" + image.error());
  plain.close();
  Bytes bytes(image->bytes().begin(), image->bytes().end());
  // An image taken from a WAL-mode file still says WAL in its header (bytes 18 and 19), and an
  // in-memory database refuses to read such an image; mark it as a rollback-journal database.
  if (bytes.size() > 19 && bytes[18] == 2 && bytes[19] == 2) bytes[18] = bytes[19] = 1;
  auto migrated = [&]() -> DbResult<Migrated> {
    auto sealed = TRY(seal_bytes(key, bytes));
    TRY_VOID(replace_file(folder_of(path) / "db.migrating", path, sealed, "迁移落盘失败："));
    return Migrated{TRY(open_memory_store(bytes)), image_id_of(sealed), sealed.size()};
  }();
  wipe(bytes);
  return migrated;
}

// A record that does not open or apply, with records after it: the store is older than what
// went out. The sessions it holds may already have sealed under the headers that come next
// from them, so none of them seals again: they are dropped, and the next message to each
// contact starts a new session. The journal is kept aside for a look at what happened; the
// store opens only once an image without those sessions is on disk, so that no later open
// finds them again without the journal that shows they are stale.
DbResult<void> recover_from_bad_record(Db& db, const std::filesystem::path& journal_path,
                                       const Replay& replay) {
  std::filesystem::path aside;
  for (int i = 1;; ++i) {
    aside = journal_path;
    aside += ".bad" + (i == 1 ? std::string() : std::to_string(i));
    if (!TRY(platform::path_exists(aside))) break;
  }
  auto kept = platform::rename_replace(journal_path, aside);
  if (!kept) return err("变更日志另存失败：" + kept.error());
  auto written = [&]() -> DbResult<void> {
    TRY_VOID(platform::sync_dir(folder_of(journal_path)));
    TRY_VOID(db.connection.exec("UPDATE contacts SET session_enc=NULL"));
    return write_image(TRY(take_image(db, Compact::now)));
  }();
  if (!written) {
    // Closed without the save that releasing it makes, and the journal put back: the next
    // open finds the bad record again.
    db.changes.reset();
    db.connection.close();
    (void)platform::rename_replace(aside, journal_path);
    (void)platform::sync_dir(folder_of(journal_path));
    return err("变更日志整理失败：" + written.error());
  }
  std::fprintf(stderr, "[db] 变更日志第 %zu 条记录%s，其后的记录不再重放；原日志另存为 %s，"
               "各会话将重新建立\n", replay.applied + 1, replay.bad ? replay.bad : "无法应用",
               aside.filename().c_str());
  return {};
}

}  // namespace

Db::Db(std::filesystem::path p, sqlite::Connection c, KeyView k)
    : path(std::move(p)),
      connection(std::move(c)),
      changes(ChangeRecorder::attach(connection)),
      key(k),
      writer(std::make_shared<Writer>(path, k)) {}

Db& Db::operator=(Db&& o) noexcept {
  if (this != &o) {
    close_now(*this);
    path = std::move(o.path);
    connection = std::move(o.connection);
    changes = std::move(o.changes);
    key = std::move(o.key);
    folder_lock = std::move(o.folder_lock);
    writer = std::move(o.writer);
    replayed = o.replayed;
  }
  return *this;
}

Db::~Db() {
  close_now(*this);
}

JournalStatus journal_status(Db& db) {
  Db::Writer& w = *db.writer;
  std::lock_guard io(w.io);
  JournalStatus s;
  s.compaction_at = compaction_size(w.image_bytes);
  if (w.journal_state == Db::Writer::Journal::intact) {
    s.bytes = w.journal.size();
    s.records = w.journal.records();
    s.weight = journal_weight(s.bytes, s.records);
  }
  return s;
}

DbResult<sqlite::Connection> open_memory_store(std::span<const std::uint8_t> image) {
  auto conn = TRY(sqlite::Connection::open_memory());
  auto* buffer =
      image.empty() ? nullptr : static_cast<unsigned char*>(sqlite3_malloc64(image.size()));
  if (!buffer) return err(std::string("内存分配失败"));
  std::memcpy(buffer, image.data(), image.size());
  auto loaded = conn.deserialize(buffer, static_cast<std::int64_t>(image.size()));
  if (!loaded) return err("本地库损坏：" + loaded.error());
  return conn;
}

DbResult<sqlite::Connection> migrate_plain_store(const std::filesystem::path& path, KeyView key) {
  auto migrated = TRY(migrate(path, key));
  return std::move(migrated.connection);
}

DbResult<Db> open_store_file(const std::filesystem::path& path, KeyView key) {
  if (path.has_parent_path()) TRY_VOID(platform::create_dirs(path.parent_path()));
  // Only a file that is really missing makes a new store: any other failure to look at it
  // must not lead to an empty store being saved over it.
  if (!TRY(platform::path_exists(path))) return new_store(path, key);

  sqlite::Connection conn;
  ImageId image;
  std::uint64_t image_bytes;
  {
    auto file = TRY(platform::read_file(path));
    if (file.size() > sizeof kSqliteHeader &&
        std::memcmp(file.data(), kSqliteHeader, sizeof kSqliteHeader) == 0) {
      auto migrated = TRY(migrate(path, key));
      conn = std::move(migrated.connection);
      image = migrated.image;
      image_bytes = migrated.image_bytes;
    } else {
      auto plain = open_sealed(key, file);
      if (!plain) return err(std::string("本地库无法解密（密钥不符或文件损坏）"));
      auto opened = open_memory_store(*plain);
      wipe(*plain);
      conn = TRY(std::move(opened));
      image = image_id_of(file);
      image_bytes = file.size();
    }
  }
  TRY_VOID(create_schema(conn));
  const auto journal_path = folder_of(path) / kJournalFile;
  Replay replay = TRY(replay_journal(conn, journal_path, image, key));
  std::filesystem::path replayed_from = journal_path;
  if (replay.end == ReplayEnd::none) {
    // A crash between the two renames of a background compaction leaves the new image's
    // journal under its temporary name.
    const auto pending = folder_of(path) / kJournalTemp;
    Replay r = TRY(replay_journal(conn, pending, image, key));
    if (r.end != ReplayEnd::none) {
      replay = r;
      replayed_from = pending;
    }
  }

  Db db(path, std::move(conn), key);
  db.replayed = replay;
  Db::Writer& w = *db.writer;
  w.image = image;
  w.image_bytes = image_bytes;
  if (replay.end == ReplayEnd::none) {
    w.journal_state = Db::Writer::Journal::missing;
    w.compact_due = false;
  } else if (replay.end == ReplayEnd::clean && replayed_from == journal_path) {
    if (auto file =
            JournalFile::open(journal_path, replay.end_at, replay.file_size, replay.applied)) {
      w.journal = std::move(*file);
      w.journal_state = Db::Writer::Journal::intact;
      w.compact_due = w.over_threshold();
    }
  } else if (replay.end != ReplayEnd::bad) {
    auto compacted = write_image(TRY(take_image(db, Compact::now)));
    if (!compacted)
      std::fprintf(stderr, "[db] 变更日志整理失败：%s\n", compacted.error().c_str());
  } else {
    TRY_VOID(recover_from_bad_record(db, replayed_from, replay));
  }
  // Lists that an older store kept in kv rows move into their tables once, in a whole image;
  // should that write fail, the moved rows ride the next save.
  if (TRY(move_kv_lists(db.connection))) {
    auto compacted = write_image(TRY(take_image(db, Compact::now)));
    if (!compacted) std::fprintf(stderr, "[db] 迁移落盘失败：%s\n", compacted.error().c_str());
  }
  return db;
}

DbResult<void> persist_store(Db& db) {
  auto saved = write_image(TRY(take_image(db)));
  wait_compacted(db);
  return saved;
}

void wait_compacted(Db& db) { db.writer->wait_compacted(); }

DbResult<StoreImage> take_image(Db& db, Compact compact) {
  Db::Writer& w = *db.writer;
  bool whole;
  {
    std::lock_guard lock(w.state);
    whole = compact == Compact::now || w.compact_due || !db.changes;
  }
  Db::Writer::Entry entry;
  // A compaction that falls due is written in the background, after its changes went into
  // the journal; one asked for now (at open and close) is written before anything else.
  std::optional<Bytes> journalled;
  if (whole && compact == Compact::when_due && db.changes) {
    if (auto changes = db.changes->take()) journalled.emplace(std::move(*changes));
  }
  if (whole) {
    auto image = db.connection.serialize();
    if (!image) return err("序列化失败：" + image.error());
    entry.image.emplace(std::move(*image));
    if (journalled) {
      entry.changes = std::move(*journalled);
      entry.background = true;
    } else if (db.changes && !db.changes->restart()) {
      db.changes.reset();
    }
  } else {
    auto changes = db.changes->take();
    if (!changes) {
      std::lock_guard lock(w.state);
      w.compact_due = true;
      return err(std::move(changes).error());
    }
    entry.changes = std::move(*changes);
  }
  std::lock_guard lock(w.state);
  entry.number = ++w.taken;
  if (whole) w.compact_due = false;
  const std::uint64_t number = entry.number;
  w.queue.push_back(std::move(entry));
  return StoreImage{db.writer, number};
}

DbResult<void> write_image(StoreImage image) {
  Db::Writer& w = *image.writer;
  std::lock_guard io(w.io);
  while (true) {
    std::optional<Db::Writer::Entry> entry;
    {
      std::lock_guard lock(w.state);
      if (w.queue.empty() || w.queue.front().number > image.number) break;
      entry.emplace(std::move(w.queue.front()));
      w.queue.pop_front();
    }
    auto written = !entry->image       ? w.write_changes(entry->changes)
                   : entry->background ? w.write_background(*entry)
                                       : w.write_whole(*entry->image);
    std::lock_guard lock(w.state);
    if (written) {
      w.durable = std::max(w.durable, entry->number);
      if (w.over_threshold()) w.compact_due = true;
    } else {
      w.last_error = std::move(written).error();
      w.compact_due = true;
    }
  }
  std::lock_guard lock(w.state);
  if (w.durable >= image.number) return {};
  return err(w.last_error.empty() ? std::string("变更日志需要整理") : w.last_error);
}

void close_store(Db db) {
  close_now(db);
}

}  // namespace qv::db
