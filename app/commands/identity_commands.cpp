/*
 * Takes an identity from creation or import to unlocked, and back to locked. create_identity only
 * fills the pending slot; export_and_unlock empties it, writes the backup and opens the store.
 * Export and import both go through unlock_with_staged, which puts the local identity file in
 * place only after the store has opened, while unlock_local reads the file already there. Each
 * successful opening is followed by ending a connection that belongs to another account.
 */
#include "app/commands/identity_commands.hpp"

#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <optional>
#include <string_view>

#include "app/commands/connect_node.hpp"
#include "app/messaging/event_builders.hpp"
#include "app/node/relay_client.hpp"
#include "app/platform/files.hpp"
#include "app/platform/text.hpp"
#include "app/state/local_store.hpp"
#include "app/store/store.hpp"
#include "core/crypto/crypto.hpp"
#include "core/identity/bip39.hpp"
#include "core/identity/identity_file.hpp"
#include "core/identity/keys.hpp"
#include "core/protocol/frame.hpp"

namespace qv {

namespace {

namespace fs = std::filesystem;
using Text = Result<void, std::string>;
using db::KeyView;

json::Value ok_value() {
  return json::Value::object({{"ok", true}});
}

// A view without ownership: the string behind s must outlive the span.
std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// A staged file that is not to be installed; only a file is removed, never a folder that
// happens to carry the name.
void drop_staged(const fs::path& dir) {
  ::unlink((dir / kLocalIdentityStaging).c_str());
}

// The new local identity file goes in only once its identity's store has opened: it is
// written under a staging name first and renamed over "local.identity" afterwards, so that a
// store that does not open leaves the earlier file (and the identity it holds) as it was.
Text write_staged(const fs::path& dir, std::span<const std::uint8_t> content) {
  auto written = platform::write_file_synced(dir / kLocalIdentityStaging, content);
  if (!written) {
    drop_staged(dir);
    return err("写入本机身份失败：" + written.error());
  }
  return {};
}

Text install_staged(const fs::path& dir) {
  auto renamed = platform::rename_replace(dir / kLocalIdentityStaging, dir / kLocalIdentityFile);
  if (!renamed) return err("写入本机身份失败：" + renamed.error());
  // Syncing the folder makes the rename itself last through a power loss; syncing the file's
  // content alone does not cover its new name.
  auto synced = platform::sync_dir(dir);
  if (!synced) return err("写入本机身份失败：" + synced.error());
  return {};
}

// Opens the identity's store with the staged file in place, then puts the file in.
Text unlock_with_staged(Context& ctx, KeyView seed, std::string_view nickname,
                        std::uint64_t created_at) {
  const fs::path& dir = ctx.data_dir();
  // Read before the store is opened, because opening changes which identity is unlocked; read
  // later, it would compare the new account with itself.
  const auto before = unlocked_account_id(ctx.app);
  auto opened = db::open_local_store(ctx.app, dir, seed, nickname, created_at,
                                     [&ctx] { ctx.saver().store_saved_before_replace(); });
  if (!opened) {
    drop_staged(dir);
    return opened;
  }
  end_connection_of_previous_account(ctx, before);
  auto installed = install_staged(dir);
  if (!installed) drop_staged(dir);
  return installed;
}

// Replaces whatever was pending, so creating a second identity discards an earlier one that was
// not exported.
void set_pending(App& app, PendingIdentity pending) {
  std::lock_guard lock(app.pending_identity.mutex);
  app.pending_identity.value = std::move(pending);
}

// Steps of export_and_unlock that must all succeed before the store is opened; the pending
// identity goes back into its slot when one fails.
Text write_export_files(Context& ctx, const PendingIdentity& p, const std::string& path) {
  // Sealed once and written twice: the backup and the local file have the same bytes and open with
  // the same password. The staged file comes last, so a backup that fails leaves none behind.
  auto sealed = seal_identity_file(p.seed.span(), p.nickname, p.created_at, p.password.view());
  if (!sealed) return err(std::string("encrypt identity file failed"));
  const std::string& text = sealed.value();

  if (auto made = platform::create_dirs(ctx.data_dir()); !made)
    return err("创建数据目录失败：" + made.error());
  const fs::path backup(path);
  // A bare file name such as "me.backup" has an empty parent path, and then there is no folder to
  // create.
  if (!backup.parent_path().empty()) {
    if (auto made = platform::create_dirs(backup.parent_path()); !made)
      return err("创建备份目录失败：" + made.error());
  }
  if (auto written = platform::write_file_replacing(backup, bytes_of(text)); !written)
    return err("写入备份文件失败：" + written.error());
  return write_staged(ctx.data_dir(), bytes_of(text));
}

Answer done(Text r) {
  if (!r) return err(std::move(r).error());
  return ok_value();
}

}  // namespace

Answer identity_status(Context& ctx) {
  App& app = ctx.app;
  // Held to the end, with the pending slot locked inside it, so both parts of the answer describe
  // one moment; code that needs both mutexes must keep this order.
  std::lock_guard unlocked(app.unlocked_identity.mutex);
  if (const auto& u = app.unlocked_identity.value) {
    return json::Value::object({
        {"account_id", short_key_code(u->identity.ik())},
        {"device_id", key_fingerprint_hex(u->device_key.public_key)},
        {"nickname", u->nickname},
        {"unlocked", true},
    });
  }
  bool creating;
  {
    std::lock_guard pending(app.pending_identity.mutex);
    creating = app.pending_identity.value.has_value();
  }
  auto exists = platform::path_exists(ctx.data_dir() / kLocalIdentityFile);
  // A failed look at the path is reported as has_local false, not as an error.
  return json::Value::object({
      {"creating", creating},
      {"has_local", exists.ok() && exists.value()},
      {"unlocked", false},
  });
}

// Writes nothing to disk. The mnemonic appears only in this answer: the pending identity keeps the
// seed made from it, not the words.
Answer create_identity(Context& ctx, const std::string& nickname, const std::string& password) {
  const std::string_view trimmed = trim_white_space(nickname);
  if (trimmed.empty()) return err(std::string("昵称不能为空"));
  // Counts bytes, not characters: three Chinese characters of 3 bytes each make 9 and pass, seven
  // ASCII letters do not.
  if (password.size() < kMinPasswordBytes) return err(std::string("主密码至少 8 位"));

  SecretText mnemonic = bip39::generate_mnemonic();
  auto seed = seed_from_mnemonic(mnemonic.view());
  if (!seed) return err(fmt_core_error(seed.error()));
  auto identity = identity_from_seed(seed.value().span());
  if (!identity) return err(fmt_core_error(identity.error()));
  std::string account_id = short_key_code(identity.value().ik());

  json::Array words;
  std::string_view rest = mnemonic.view();
  // For "one two" the first round finds the space at 3, adds "one" and goes on at 4; the second
  // finds none, adds the whole rest and empties it, which ends the loop.
  while (!rest.empty()) {
    const std::size_t space = rest.find(' ');
    words.emplace_back(rest.substr(0, space));
    rest = space == std::string_view::npos ? std::string_view() : rest.substr(space + 1);
  }

  set_pending(ctx.app, PendingIdentity{
                           .nickname = std::string(trimmed),
                           .password = SecretText(password),
                           .account_id = account_id,
                           .seed = std::move(seed).value(),
                           .created_at = now_ms(),
                       });
  return json::Value::object(
      {{"account_id", std::move(account_id)}, {"mnemonic", std::move(words)}});
}

// The swap takes the pending identity out under the lock, so of two overlapping calls only one
// gets it. A wrong password or a failed file write puts it back for another try.
Answer export_and_unlock(Context& ctx, const std::string& path, const std::string& password) {
  std::optional<PendingIdentity> taken;
  {
    std::lock_guard lock(ctx.app.pending_identity.mutex);
    taken.swap(ctx.app.pending_identity.value);
  }
  if (!taken) return err(std::string("没有待导出的身份"));
  PendingIdentity pending = std::move(*taken);

  const std::string_view expected = pending.password.view();
  // Lengths are compared first, so equal_ct is given two ranges of the same size.
  if (expected.size() != password.size() ||
      !crypto::equal_ct(bytes_of(expected), bytes_of(password))) {
    set_pending(ctx.app, std::move(pending));
    return err(std::string("主密码与创建时不一致"));
  }
  if (auto written = write_export_files(ctx, pending, path); !written) {
    set_pending(ctx.app, std::move(pending));
    return err(std::move(written).error());
  }
  // From here the pending identity is used up; the backup just written can be read by
  // import_and_unlock.
  return done(unlock_with_staged(ctx, pending.seed.span(), pending.nickname, pending.created_at));
}

// The file's bytes are installed unchanged, so the password that opened the import is also the one
// unlock_local needs afterwards.
Answer import_and_unlock(Context& ctx, const std::string& path, const std::string& password) {
  auto content = platform::read_file(fs::path(path));
  if (!content) return err("读取文件失败：" + content.error());
  const Bytes& bytes = content.value();
  auto opened = open_identity_file(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), password);
  if (!opened) return err(std::string("密码错误或文件损坏"));
  const OpenedIdentityFile& file = opened.value();

  if (auto made = platform::create_dirs(ctx.data_dir()); !made)
    return err("写入本机身份失败：" + made.error());
  if (auto staged = write_staged(ctx.data_dir(), bytes); !staged) return err(staged.error());
  return done(unlock_with_staged(ctx, file.seed.span(), file.nickname, file.created_at));
}

// Needs no staging, since the file is already in place. The connection is looked at only after a
// successful opening, so a wrong password leaves it alone.
Answer unlock_local(Context& ctx, const std::string& password) {
  auto content = platform::read_file(ctx.data_dir() / kLocalIdentityFile);
  if (!content) return err(std::string("本机还没有身份，请先创建或导入"));
  const Bytes& bytes = content.value();
  auto opened = open_identity_file(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), password);
  if (!opened) return err(std::string("密码不对"));
  const OpenedIdentityFile& file = opened.value();
  const auto before = unlocked_account_id(ctx.app);
  auto unlocked = db::open_local_store(
      ctx.app, ctx.data_dir(), file.seed.span(), file.nickname, file.created_at,
      [&ctx] { ctx.saver().store_saved_before_replace(); });
  if (unlocked) end_connection_of_previous_account(ctx, before);
  return done(std::move(unlocked));
}

// Succeeds even when nothing is unlocked: each part acts only on what is there.
Answer lock_identity(Context& ctx) {
  App& app = ctx.app;
  {
    // Saved and closed in one hold, so that no change is made between the save and the close;
    // a failing disk answers before anything is taken down.
    std::lock_guard identity_lock(app.unlocked_identity.mutex);
    std::lock_guard db_lock(app.db.mutex);
    if (app.db.value) {
      if (auto saved = db::persist_store(*app.db.value); !saved)
        return err("存储保存失败：" + saved.error());
      // Called after the save has succeeded and before the store is closed.
      ctx.saver().store_saved_before_replace();
      db::close_store(std::move(*app.db.value));
      app.db.value.reset();
    }
    if (app.unlocked_identity.value) {
      // Must precede the reset, which destroys the object that is released here.
      release_unlocked_identity(*app.unlocked_identity.value);
      app.unlocked_identity.value.reset();
    }
  }
  // The connection is authenticated for the identity that went away.
  std::shared_ptr<RelayClient> current;
  {
    std::lock_guard lock(app.relay.mutex);
    // Moved out so that close() runs without the relay mutex. With the slot empty, the closed
    // connection is no longer the installed one and its own close callback changes nothing, which
    // is why the offline event is emitted here.
    if (app.relay.value) current = std::move(*app.relay.value);
    app.relay.value.reset();
  }
  if (current) {
    current->close();
    current.reset();
    ctx.events.emit(events::kConn, events::conn(false));
  }
  return ok_value();
}

}  // namespace qv
