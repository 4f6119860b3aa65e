#include "app/state/local_store.hpp"

#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include "app/platform/data_dir.hpp"
#include "app/platform/files.hpp"
#include "app/platform/utf8.hpp"
#include "app/store/schema.hpp"
#include "app/store/store.hpp"
#include "core/crypto/crypto.hpp"
#include "core/identity/keys.hpp"
#include "core/session/ratchet.hpp"

namespace qv::db {

namespace {

using Path = std::filesystem::path;

// The device key, kept as its sealed 32-byte seed in "device.bin"; made on first use.
Result<SigningKey, std::string> load_device_key(const Path& dir, KeyView db_key) {
  const Path file = dir / "device.bin";
  // Only a missing file means a new device; a file that cannot be looked at must never be
  // replaced by a new key.
  if (!TRY(platform::path_exists(file))) {
    auto seed = crypto::random_secret<32>();
    SigningKey key = signing_key_from_seed(seed.span());
    auto sealed = TRY(seal_bytes(db_key, seed.span()));
    // Written under another name and renamed once it is on disk, so that a crash or a full
    // disk leaves either no "device.bin" (a new key is made next time) or a whole one, never
    // a cut file that would keep every later unlock from opening it.
    const Path tmp = dir / "device.tmp";
    TRY_VOID(platform::write_file_synced(tmp, sealed));
    TRY_VOID(platform::rename_replace(tmp, file));
    TRY_VOID(platform::sync_dir(dir));
    return key;
  }
  auto sealed = TRY(platform::read_file(file));
  auto plain = TRY(open_sealed(db_key, sealed));
  if (plain.size() != 32) {
    wipe(plain);
    return err(std::string("device.bin 损坏"));
  }
  SigningKey key = signing_key_from_seed(std::span<const std::uint8_t, 32>(plain.data(), 32));
  wipe(plain);
  return key;
}

// The contact's stored session, or nothing when it is missing or does not open or read.
std::optional<Session> load_session(Db& db, const std::string& account_id) {
  auto st = db.connection.prepare_cached("SELECT session_enc FROM contacts WHERE account_id=?1");
  if (!st || !st->bind_text(1, account_id)) return std::nullopt;
  auto step = st->step();
  if (!step || *step != sqlite::Step::Row) return std::nullopt;
  auto sealed = st->column_blob(0);
  if (!sealed) return std::nullopt;
  auto plain = open_sealed(db.key.span(), *sealed);
  if (!plain) return std::nullopt;
  std::optional<Session> session;
  if (platform::is_valid_utf8(*plain)) {
    auto read = session_from_json(
        std::string_view(reinterpret_cast<const char*>(plain->data()), plain->size()));
    if (read) session = std::move(read).value();
  }
  wipe(*plain);
  return session;
}

struct Loaded {
  std::map<std::string, Session> sessions;
  std::map<std::string, std::string> device_accounts;
};

Result<Loaded, std::string> load_contacts(Db& db) {
  Loaded out;
  auto contacts = TRY(list_contacts_rows(db.connection));
  for (auto& c : contacts) {
    if (auto s = load_session(db, c.account_id))
      out.sessions.insert_or_assign(c.account_id, std::move(*s));
    if (!c.device_id.empty()) out.device_accounts[c.device_id] = c.account_id;
  }
  return out;
}

}  // namespace

std::uint32_t opk_next_from(const std::optional<Bytes>& stored) {
  if (!stored || stored->size() != 4) return OPK_NEXT_DEFAULT;
  const Bytes& b = *stored;
  return static_cast<std::uint32_t>(b[0]) | static_cast<std::uint32_t>(b[1]) << 8 |
         static_cast<std::uint32_t>(b[2]) << 16 | static_cast<std::uint32_t>(b[3]) << 24;
}

Result<void, std::string> open_local_store(App& app, KeyView seed, std::string_view nickname,
                                           std::uint64_t created_at) {
  return open_local_store(app, platform::app_data_dir(), seed, nickname, created_at);
}

Result<void, std::string> open_local_store(App& app, const std::filesystem::path& dir, KeyView seed,
                                           std::string_view nickname, std::uint64_t created_at,
                                           const std::function<void()>& saved_before_replace) {
  auto identity = identity_from_seed(seed);
  if (!identity) return err(fmt_core_error(identity.error()));
  SecretKey32 db_key = derive_db_key(seed);

  TRY_VOID(platform::create_dirs(dir));

  // The store and the identity are installed in one hold of both locks (identity first), so
  // that no row can be sealed with the old identity's key into the new store.
  std::lock_guard identity_lock(app.unlocked_identity.mutex);
  std::lock_guard db_lock(app.db.mutex);
  // The data folder is locked before anything in it is read or written, so that a second
  // program instance neither makes a device key of its own nor saves over this one's store.
  // When this application's open store is in the same folder, its lock is handed on.
  const bool held = app.db.value && app.db.value->folder_lock.covers(dir);
  platform::FolderLock folder_lock;
  if (!held) {
    auto acquired = TRY(platform::FolderLock::try_acquire(dir));
    if (!acquired) return err(std::string(DATA_FOLDER_IN_USE));
    folder_lock = std::move(*acquired);
  }
  SigningKey device_key = TRY(load_device_key(dir, db_key.span()));

  // The open store is saved and closed before "store.db" is read, so that its last save
  // is neither lost nor written over the image the new store starts from. Should the new one
  // not open, the old one is opened again: a failed unlock leaves the state as it was.
  struct Previous {
    Path path;
    SecretKey32 key;
    platform::FolderLock lock;  // its folder's lock, when that is another folder
  };
  std::optional<Previous> previous;
  if (app.db.value) {
    // A store whose changes cannot reach the disk is not replaced: they would be lost.
    if (auto saved = persist_store(*app.db.value); !saved)
      return err("存储保存失败：" + saved.error());
    if (saved_before_replace) saved_before_replace();
    previous.emplace(Previous{app.db.value->path, app.db.value->key.copy(), {}});
    if (held) {
      folder_lock = std::move(app.db.value->folder_lock);
    } else {
      previous->lock = std::move(app.db.value->folder_lock);
    }
    close_store(std::move(*app.db.value));
    app.db.value.reset();
  }
  auto opened = [&]() -> Result<std::pair<Db, Loaded>, std::string> {
    Db db = TRY(open_store_file(dir / "store.db", db_key.span()));
    Loaded loaded = TRY(load_contacts(db));
    return std::pair<Db, Loaded>(std::move(db), std::move(loaded));
  }();
  if (!opened) {
    if (previous) {
      auto again = open_store_file(previous->path, previous->key.span());
      if (again) {
        again->folder_lock = held ? std::move(folder_lock) : std::move(previous->lock);
        app.db.value.emplace(std::move(again).value());
      } else {
        std::fprintf(stderr, "[db] 重新打开原本地库失败：%s\n", again.error().c_str());
      }
    }
    return err(std::move(opened).error());
  }
  auto& [db, loaded] = opened.value();
  db.folder_lock = std::move(folder_lock);
  const std::uint32_t opk_next = opk_next_from(kv_get(db.connection, "opk_next"));
  app.db.value.emplace(std::move(db));

  if (app.unlocked_identity.value) release_unlocked_identity(*app.unlocked_identity.value);
  app.unlocked_identity.value = UnlockedIdentity{
      .nickname = std::string(nickname),
      .sessions = std::move(loaded.sessions),
      .device_accounts = std::move(loaded.device_accounts),
      .answer_waiters = {},
      .identity = std::move(identity).value(),
      .device_key = std::move(device_key),
      .created_at = created_at,
      .db_key = std::move(db_key),
      .opk_next = opk_next,
  };
  return {};
}

}  // namespace qv::db
