#include "app/store/store.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include "app/platform/files.hpp"
#include "app/store/schema.hpp"
#include "app/store/store_writer.hpp"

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

}  // namespace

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
  const bool moved_table = TRY(move_handled_mids(db.connection));
  if (TRY(move_kv_lists(db.connection)) || moved_table) {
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

void close_store(Db db) {
  close_now(db);
}

}  // namespace qv::db
