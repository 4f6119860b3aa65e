#include "app/db/store.hpp"

#include <cstdio>
#include <cstring>

#include "app/db/schema.hpp"
#include "app/platform/files.hpp"

namespace qv::db {

namespace {

constexpr char kSqliteHeader[16] = "SQLite format 3";  // with its terminating zero byte

std::filesystem::path folder_of(const std::filesystem::path& path) {
  auto dir = path.parent_path();
  return dir.empty() ? std::filesystem::path(".") : dir;
}

// Writes `data` to `tmp`, flushed, and renames it over `target`; the folder is flushed after
// the rename so that the new name survives a power loss too. `rename_prefix` goes before the
// text of a failed rename.
DbResult<void> replace_file(const std::filesystem::path& tmp, const std::filesystem::path& target,
                            std::span<const std::uint8_t> data, const char* rename_prefix) {
  TRY_VOID(platform::write_file_synced(tmp, data));
  auto renamed = platform::rename_replace(tmp, target);
  if (!renamed) return err(rename_prefix + renamed.error());
  return platform::sync_dir(folder_of(target));
}

void close_now(Db& db) {
  if (!db.connection) return;
  auto saved = persist_store(db);
  if (!saved) std::fprintf(stderr, "[db] 关闭落盘失败：%s\n", saved.error().c_str());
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

}  // namespace

Db& Db::operator=(Db&& o) noexcept {
  if (this != &o) {
    close_now(*this);
    path = std::move(o.path);
    connection = std::move(o.connection);
    key = std::move(o.key);
    folder_lock = std::move(o.folder_lock);
  }
  return *this;
}

Db::~Db() {
  close_now(*this);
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
  auto plain = TRY(sqlite::Connection::open_file(path.string()));
  auto image = plain.serialize();
  if (!image) return err("迁移读取失败：" + image.error());
  plain.close();
  Bytes bytes(image->bytes().begin(), image->bytes().end());
  // An image taken from a WAL-mode file still says WAL in its header (bytes 18 and 19), and an
  // in-memory database refuses to read such an image; mark it as a rollback-journal database.
  if (bytes.size() > 19 && bytes[18] == 2 && bytes[19] == 2) bytes[18] = bytes[19] = 1;
  auto sealed = TRY(seal_bytes(key, bytes));
  TRY_VOID(replace_file(folder_of(path) / "db.migrating", path, sealed, "迁移落盘失败："));
  return open_memory_store(bytes);
}

DbResult<Db> open_store_file(const std::filesystem::path& path, KeyView key) {
  if (path.has_parent_path()) TRY_VOID(platform::create_dirs(path.parent_path()));
  // Only a file that is really missing makes a new store: any other failure to look at it
  // must not lead to an empty store being saved over it.
  if (!TRY(platform::path_exists(path))) return new_store(path, key);
  auto file = TRY(platform::read_file(path));

  sqlite::Connection conn;
  if (file.size() > sizeof kSqliteHeader &&
      std::memcmp(file.data(), kSqliteHeader, sizeof kSqliteHeader) == 0) {
    conn = TRY(migrate_plain_store(path, key));
  } else {
    auto plain = open_sealed(key, file);
    if (!plain) return err(std::string("本地库无法解密（密钥不符或文件损坏）"));
    conn = TRY(open_memory_store(*plain));
  }
  TRY_VOID(create_schema(conn));
  return Db(path, std::move(conn), key);
}

DbResult<void> persist_store(Db& db) {
  auto image = db.connection.serialize();
  if (!image) return err("序列化失败：" + image.error());
  auto sealed = TRY(seal_bytes(db.key.span(), image->bytes()));
  return replace_file(folder_of(db.path) / "db.tmp", db.path, sealed, "");
}

void close_store(Db db) {
  close_now(db);
}

}  // namespace qv::db
