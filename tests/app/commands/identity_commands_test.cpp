/*
 * Drives the identity commands by name against a headless back end and checks each answer, the
 * reported status, the files on disk and the shared App state. An identity reaches the unlocked
 * state by three routes: create followed by export, import of a file made elsewhere, or unlock of
 * the local file. A created identity waits in memory until an export with its own password
 * succeeds, while lock closes the store and leaves the local file. Tests that look into App
 * directly hold the mutex of the part they read and let it go before the next command.
 */
#include "app/commands/identity_commands.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/platform/files.hpp"
#include "app/store/rows.hpp"
#include "app/store/schema.hpp"
#include "core/identity/bip39.hpp"
#include "core/identity/identity_file.hpp"
#include "core/identity/keys.hpp"
#include "tests/app/store/store_fixture.hpp"
#include "tests/app/support/backend_fixture.hpp"

namespace qv {
namespace {

namespace fs = std::filesystem;
using qv::testing::Backend;
using qv::testing::untouched;

json::Value args(std::initializer_list<std::pair<const std::string, json::Value>> m) {
  return json::Value::object(m);
}

// A failed read comes back as empty bytes, so a missing file and an empty one look alike to the
// caller.
Bytes read_bytes(const fs::path& p) {
  auto r = platform::read_file(p);
  return r ? r.value() : Bytes{};
}

// Each helper sends one command and hands its Answer back unjudged, so a test can check a refusal
// as easily as a success; create() is the exception and expects success itself.
class IdentityCommands : public Backend {
 protected:
  // A pending identity; its mnemonic and account id.
  json::Value create(const char* nickname = "amy", const char* password = "password1") {
    // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
    // returns a value. After a failure the caller gets a default Value, so looking up its members
    // is not meaningful.
    Answer a = call("create_identity", args({{"nickname", nickname}, {"password", password}}));
    EXPECT_TRUE(a.ok()) << (a.ok() ? "" : a.error());
    return a.ok() ? a.value() : json::Value();
  }
  Answer status() { return call("identity_status"); }
  fs::path backup(const char* name = "backup.identity") const { return root_.path() / name; }
  Answer export_to(const fs::path& p, const char* password = "password1") {
    return call("export_and_unlock", args({{"path", p.string()}, {"password", password}}));
  }
  Answer import_from(const fs::path& p, const char* password) {
    return call("import_and_unlock", args({{"path", p.string()}, {"password", password}}));
  }
  Answer unlock(const char* password) {
    return call("unlock_local", args({{"password", password}}));
  }
  // An unexpected success becomes a readable mismatch in the test output, and error() is not
  // called on an answer that holds a value.
  std::string error_of(const Answer& a) { return a.ok() ? "(no error)" : a.error(); }
  bool staging_left() const { return fs::exists(data_dir() / kLocalIdentityStaging); }
};

// An identity file made outside the back end.
struct MadeFile {
  std::string text;
  std::string account_id;
};
// A seed of 32 equal bytes makes the account repeatable: the same fill gives the same account id.
// Tests that need two different people must therefore pass different fills.
MadeFile make_file(std::uint8_t fill, const char* nickname, const char* password) {
  Key32 seed;
  seed.fill(fill);
  // The account id is worked out straight from the seed, without going through a command, so it
  // can serve as the expected value for what the status reports.
  return {seal_identity_file(seed, nickname, 1234, password).value(),
          short_key_code(identity_from_seed(seed).value().ik())};
}

TEST_F(IdentityCommands, CreateChecksNicknameFirstThenPasswordBytes) {
  struct Case {
    const char* nickname;
    const char* password;
    const char* error;  // nullptr: accepted
  };
  // The first row breaks both rules, a blank nickname and a 5-byte password, and expects the
  // nickname's error, which fixes the order of the checks. The limit counts bytes: three Chinese
  // characters of 3 bytes each make 9 and pass, while seven ASCII digits fail.
  const Case cases[] = {
      {"   ", "short", "昵称不能为空"},
      {"", "password1", "昵称不能为空"},
      {"\t\u3000 \n", "password1", "昵称不能为空"},
      {"amy", "1234567", "主密码至少 8 位"},
      {"amy", "", "主密码至少 8 位"},
      {"amy", "密码好", nullptr},  // 9 bytes
      {"amy", "12345678", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.nickname) + " / " + c.password);
    // Called directly because create() would record the expected refusals as failures. The two
    // accepted rows follow each other, so a second create must also succeed while one is already
    // pending.
    Answer a = call("create_identity", args({{"nickname", c.nickname}, {"password", c.password}}));
    if (c.error) {
      EXPECT_EQ(error_of(a), c.error);
    } else {
      EXPECT_TRUE(a.ok()) << error_of(a);
    }
  }
}

TEST_F(IdentityCommands, CreateKeepsAPendingIdentityOfTheMnemonic) {
  Answer before = status();
  ASSERT_TRUE(before.ok());
  // Compares the whole object, so an extra member, such as an account id before there is an
  // account, fails as well.
  EXPECT_EQ(before.value(), args({{"creating", false}, {"has_local", false}, {"unlocked", false}}));

  // The nickname is trimmed, including the wide space U+3000, but the password keeps its spaces:
  // they are part of what the user must type again.
  json::Value made = create("  amy\u3000", " pass word ");
  const json::Array& words = *made.find("mnemonic")->as_array();
  ASSERT_EQ(words.size(), 12u);
  std::string sentence;
  for (const json::Value& w : words) {
    const auto& list = bip39::english_words();
    EXPECT_NE(std::find(list.begin(), list.end(), *w.as_string()), list.end());
    sentence += (sentence.empty() ? "" : " ") + *w.as_string();
  }
  // Goes from the twelve words to the seed, the identity and the account id, which shows that the
  // words alone are enough to get the same account back.
  auto seed = seed_from_mnemonic(sentence).value();
  const std::string account_id = short_key_code(identity_from_seed(seed.span()).value().ik());
  EXPECT_EQ(*made.get_string("account_id"), account_id);

  {
    // The inner block releases the mutex before status() runs below, so that the test does not
    // hold it during a command.
    std::lock_guard lock(app().pending_identity.mutex);
    const PendingIdentity& p = *app().pending_identity.value;
    EXPECT_EQ(p.nickname, "amy");
    EXPECT_EQ(p.password.view(), " pass word ");
    EXPECT_EQ(p.account_id, account_id);
    EXPECT_TRUE(p.seed == seed);
    EXPECT_GT(p.created_at, 0u);
  }
  EXPECT_EQ(status().value(),
            args({{"creating", true}, {"has_local", false}, {"unlocked", false}}));
}

TEST_F(IdentityCommands, CreateTwiceThenExportWantsTheSecondPassword) {
  create("first", "password-one");
  json::Value second = create("second", "password-two");
  // The second create replaced the first, so the first password no longer fits. The refusal must
  // come before the backup is written and must leave the second identity pending.
  EXPECT_EQ(error_of(export_to(backup(), "password-one")), "主密码与创建时不一致");
  EXPECT_FALSE(fs::exists(backup()));
  EXPECT_EQ(*status().value().get_bool("creating"), true);

  ASSERT_TRUE(export_to(backup(), "password-two").ok());
  json::Value s = status().value();
  EXPECT_EQ(*s.get_bool("unlocked"), true);
  EXPECT_EQ(*s.get_string("nickname"), "second");
  EXPECT_EQ(*s.get_string("account_id"), *second.get_string("account_id"));
  EXPECT_EQ(s.get_string("device_id")->size(), 64u);
  // The status has two shapes: once unlocked it describes the identity and leaves these two
  // members out altogether, rather than setting them to false.
  EXPECT_EQ(s.find("creating"), nullptr);
  EXPECT_EQ(s.find("has_local"), nullptr);
}

TEST_F(IdentityCommands, ExportWritesBothFilesAndUnlocks) {
  json::Value made = create();
  const fs::path nested = root_.path() / "no" / "such" / "folder" / "me.identity";
  ASSERT_TRUE(export_to(nested).ok());
  const Bytes backup_bytes = read_bytes(nested);
  // The local file is byte for byte the backup, so the one password opens both.
  EXPECT_EQ(read_bytes(data_dir() / kLocalIdentityFile), backup_bytes);
  EXPECT_FALSE(staging_left());
  auto opened = open_identity_file(to_string(backup_bytes), "password1");
  ASSERT_TRUE(opened.ok());
  EXPECT_EQ(opened.value().nickname, "amy");
  // The successful export used up the pending identity, so a second one has nothing to write and
  // must not create a file.
  EXPECT_EQ(error_of(export_to(backup("again.identity"))), "没有待导出的身份");
  EXPECT_FALSE(fs::exists(backup("again.identity")));
}

// Every file that holds the identity or the store is its owner's alone, whatever the umask;
// the backup arrives whole, with nothing of its writing left beside it.
TEST_F(IdentityCommands, SecretFilesAreTheOwnersOnly) {
  // With a umask of 0 nothing is taken off the mode a file is created with, so a file left open to
  // others would show. The umask belongs to the whole process and has to be put back.
  const mode_t before = ::umask(0);
  create();
  const fs::path folder = root_.path() / "backups";
  fs::create_directories(folder);
  // An older backup under the same name, readable by all, is replaced.
  std::ofstream(folder / "me.identity") << "old";
  fs::permissions(folder / "me.identity", fs::perms(0644));
  // The answer is kept and asserted only after the umask is restored, since a failing ASSERT
  // returns from the test at once.
  Answer exported = export_to(folder / "me.identity");
  ::umask(before);
  ASSERT_TRUE(exported.ok()) << exported.error();
  for (const fs::path& p : {folder / "me.identity", data_dir() / kLocalIdentityFile,
                            data_dir() / "store.db", data_dir() / "device.bin"}) {
    SCOPED_TRACE(p);
    struct stat st;
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    // The mask drops the file type bits from st_mode and keeps the permissions; 0600 is read and
    // write for the owner and nothing for group and others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  EXPECT_EQ(read_bytes(folder / "me.identity"), read_bytes(data_dir() / kLocalIdentityFile));
  std::vector<std::string> left;
  // Listing the whole folder catches a leftover temporary file under whatever name it was given.
  for (const auto& e : fs::directory_iterator(folder)) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"me.identity"});
}

TEST_F(IdentityCommands, ExportFailuresKeepThePendingIdentity) {
  create();
  fs::create_directories(root_.path() / "a-folder");
  ASSERT_TRUE(platform::write_file_synced(root_.path() / "a-file", to_bytes("x")).ok());
  struct Case {
    fs::path path;
    std::string error;
  };
  // The two paths fail at different steps: the first has a folder where the file should go, the
  // second has a regular file where a parent folder should be made. The texts carry the system's
  // own message and error number.
  const Case cases[] = {
      {root_.path() / "a-folder", "写入备份文件失败：Is a directory (os error 21)"},
      {root_.path() / "a-file" / "below.identity",
       "创建备份目录失败：Not a directory (os error 20)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(error_of(export_to(c.path)), c.error);
    EXPECT_EQ(*status().value().get_bool("creating"), true);
  }
  EXPECT_FALSE(fs::exists(data_dir() / kLocalIdentityFile));
  // The same pending identity exports once the path is good, so the failures cost the user
  // nothing.
  EXPECT_TRUE(export_to(backup()).ok());
}

TEST_F(IdentityCommands, ImportAndUnlockTextsAndOrder) {
  const MadeFile file = make_file(7, "bob", "bob-password");
  ASSERT_TRUE(platform::write_file_synced(backup(), to_bytes(file.text)).ok());
  // Well-formed JSON that is not an identity file; it gets the same text as a wrong password, so
  // the answer does not tell the two apart.
  ASSERT_TRUE(platform::write_file_synced(backup("junk"), to_bytes("{\"v\":1}")).ok());
  struct Case {
    fs::path path;
    const char* password;
    std::string error;
  };
  const Case cases[] = {
      {backup("missing"), "bob-password", "读取文件失败：No such file or directory (os error 2)"},
      {root_.path(), "bob-password", "读取文件失败：Is a directory (os error 21)"},
      {backup(), "wrong-password", "密码错误或文件损坏"},
      {backup("junk"), "bob-password", "密码错误或文件损坏"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(error_of(import_from(c.path, c.password)), c.error);
  }
  // Unlocking now reports that there is no identity here, so none of the refused imports left a
  // local file behind.
  EXPECT_EQ(error_of(unlock("bob-password")), "本机还没有身份，请先创建或导入");
  EXPECT_TRUE(untouched(app()));
  EXPECT_FALSE(fs::exists(data_dir() / kLocalIdentityFile));

  ASSERT_TRUE(import_from(backup(), "bob-password").ok());
  // The imported file is kept as it came, not sealed again, so its own password goes on opening
  // it.
  EXPECT_EQ(read_bytes(data_dir() / kLocalIdentityFile), to_bytes(file.text));
  EXPECT_EQ(*status().value().get_string("account_id"), file.account_id);
  EXPECT_EQ(*status().value().get_string("nickname"), "bob");
}

TEST_F(IdentityCommands, UnlockLocalOpensTheLocalFile) {
  const MadeFile file = make_file(9, "cat", "cat-password");
  fs::create_directories(data_dir());
  ASSERT_TRUE(
      platform::write_file_synced(data_dir() / kLocalIdentityFile, to_bytes(file.text)).ok());
  EXPECT_EQ(*status().value().get_bool("has_local"), true);
  // For the local file a wrong password has its own text, different from the one an import gives.
  EXPECT_EQ(error_of(unlock("not-the-password")), "密码不对");
  EXPECT_TRUE(untouched(app()));
  ASSERT_TRUE(unlock("cat-password").ok());
  EXPECT_EQ(*status().value().get_string("account_id"), file.account_id);
}

// Locking leaves the device as after a start: the identity is on disk, nothing is unlocked,
// and a row not yet saved when the lock came is in the store that the next unlock opens.
TEST_F(IdentityCommands, LockSavesTheStoreAndUnlockOpensItAgain) {
  ASSERT_TRUE(call("lock_identity").ok());  // nothing unlocked: nothing to do
  const std::string account = *create().get_string("account_id");
  ASSERT_TRUE(export_to(backup()).ok());
  const Bytes row = to_bytes(std::string("kept"));
  {
    // The row goes straight into the open store. The mutex must be free again before lock_identity
    // runs, because that command has to save and close this same store.
    std::lock_guard lock(app().db.mutex);
    ASSERT_TRUE(db::kv_put(*app().db.value, "lock_test", row).ok());
  }

  Answer locked = call("lock_identity");
  ASSERT_TRUE(locked.ok()) << error_of(locked);
  EXPECT_EQ(*locked.value().get_bool("ok"), true);
  Answer s = status();
  EXPECT_EQ(*s.value().get_bool("unlocked"), false);
  EXPECT_EQ(*s.value().get_bool("has_local"), true);
  EXPECT_TRUE(untouched(app()));

  ASSERT_TRUE(unlock("password1").ok());
  EXPECT_EQ(*status().value().get_string("account_id"), account);
  std::lock_guard lock(app().db.mutex);
  // The earlier store was closed by the lock, so the row read here has come back from disk.
  EXPECT_EQ(db::kv_get(app().db.value->connection, "lock_test"), row);
}

// An unlock that would replace the open store saves it first; when that save fails the
// unlock and the lock are refused and the open store keeps its unsaved row, so that it reaches
// the disk once saves work again.
TEST_F(IdentityCommands, ReplacingOrClosingAStoreThatCannotBeSavedIsRefused) {
  create();
  ASSERT_TRUE(export_to(backup()).ok());
  const Bytes row = to_bytes(std::string("unsaved"));
  {
    std::lock_guard lock(app().db.mutex);
    ASSERT_TRUE(db::kv_put(*app().db.value, "refuse_test", row).ok());
  }
  // Held in an optional so that the full disk can be ended in the middle of the test with reset().
  auto full = std::make_optional<qv::testing::FullDisk>();
  // Each command must be refused with the store still open, so the next one starts from the same
  // state and the order of the rows does not matter.
  struct Case {
    const char* name;
    std::function<Answer()> run;
  } cases[] = {
      {"unlock_local", [&] { return unlock("password1"); }},
      {"import_and_unlock", [&] { return import_from(backup(), "password1"); }},
      {"lock_identity", [&] { return call("lock_identity"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Answer refused = c.run();
    ASSERT_FALSE(refused.ok());
    // Only the start of the text is compared, leaving the cause that follows it open.
    EXPECT_TRUE(error_of(refused).starts_with("存储保存失败：")) << error_of(refused);
    EXPECT_TRUE(*status().value().get_bool("unlocked"));
    // Taken after status() and released at the end of each round, so no command runs while the
    // test holds the store.
    std::lock_guard lock(app().db.mutex);
    EXPECT_EQ(db::kv_get(app().db.value->connection, "refuse_test"), row);
  }
  // With the disk usable again the same lock succeeds, and the row found after the next unlock
  // shows that the refused attempts lost nothing.
  full.reset();
  ASSERT_TRUE(call("lock_identity").ok());
  ASSERT_TRUE(unlock("password1").ok());
  std::lock_guard lock(app().db.mutex);
  EXPECT_EQ(db::kv_get(app().db.value->connection, "refuse_test"), row);
}

// A data folder that holds another identity's store: the new identity's store cannot open
// there, and the identity that was on this device must stay unlockable.
TEST_F(IdentityCommands, AStoreThatFailsToOpenLeavesTheEarlierLocalIdentity) {
  const MadeFile first = make_file(1, "first", "first-password");
  ASSERT_TRUE(platform::write_file_synced(backup("first"), to_bytes(first.text)).ok());
  ASSERT_TRUE(import_from(backup("first"), "first-password").ok());
  // Taken while the first identity is known to be good; both failed attempts below are measured
  // against these bytes.
  const Bytes first_local = read_bytes(data_dir() / kLocalIdentityFile);

  // Another back end on the same folder, as after a restart of the program.
  back_.reset();
  back_ = std::make_unique<Headless>(data_dir());

  const MadeFile second = make_file(2, "second", "second-password");
  ASSERT_TRUE(platform::write_file_synced(backup("second"), to_bytes(second.text)).ok());
  EXPECT_FALSE(import_from(backup("second"), "second-password").ok());
  EXPECT_EQ(read_bytes(data_dir() / kLocalIdentityFile), first_local);
  EXPECT_FALSE(staging_left());
  EXPECT_TRUE(untouched(app()));

  // The same rule is checked for the other route, where the identity is created here instead of
  // imported.
  create("third", "third-password");
  Answer exported = export_to(backup("third"), "third-password");
  EXPECT_FALSE(exported.ok());
  EXPECT_TRUE(fs::exists(backup("third")));  // the backup is still written first
  EXPECT_EQ(read_bytes(data_dir() / kLocalIdentityFile), first_local);
  EXPECT_FALSE(staging_left());

  // The first identity must open with its own store, so the failed attempts may have changed
  // neither the file nor the store.
  ASSERT_TRUE(unlock("first-password").ok());
  EXPECT_EQ(*status().value().get_string("account_id"), first.account_id);
}

// A local identity file that cannot be written fails both commands before anything opens.
TEST_F(IdentityCommands, AFailedLocalWriteIsAnErrorAndOpensNothing) {
  fs::create_directories(data_dir() / kLocalIdentityStaging);  // the staging name is taken
  const MadeFile file = make_file(3, "dan", "dan-password");
  ASSERT_TRUE(platform::write_file_synced(backup(), to_bytes(file.text)).ok());
  EXPECT_EQ(error_of(import_from(backup(), "dan-password")),
            "写入本机身份失败：Is a directory (os error 21)");
  EXPECT_TRUE(untouched(app()));

  create();
  EXPECT_EQ(error_of(export_to(backup("mine"))), "写入本机身份失败：Is a directory (os error 21)");
  // The export failed after the password was accepted, yet the identity stays pending and can be
  // exported again.
  EXPECT_EQ(*status().value().get_bool("creating"), true);
  EXPECT_FALSE(fs::exists(data_dir() / kLocalIdentityFile));
  // No store exists, which shows that the local identity is written before a store is opened for
  // it.
  EXPECT_FALSE(fs::exists(data_dir() / "store.db"));
}

TEST_F(IdentityCommands, TwoBackEndsRunSideBySide) {
  // Declared before the back end that lives in it, so it is destroyed after that back end.
  qv::testing::TempFolder other_root;
  Headless other(other_root.path() / "quorvel");
  const MadeFile a = make_file(4, "a", "a-password");
  const MadeFile b = make_file(5, "b", "b-password");
  ASSERT_TRUE(platform::write_file_synced(backup("a"), to_bytes(a.text)).ok());
  ASSERT_TRUE(platform::write_file_synced(backup("b"), to_bytes(b.text)).ok());
  ASSERT_TRUE(import_from(backup("a"), "a-password").ok());
  ASSERT_TRUE(other
                  .invoke("import_and_unlock",
                          args({{"path", backup("b").string()}, {"password", "b-password"}}))
                  .ok());
  // Both accounts are read only after both imports, so an identity kept in state common to the two
  // back ends would show the second account here.
  EXPECT_EQ(*status().value().get_string("account_id"), a.account_id);
  EXPECT_EQ(
      *other.invoke("identity_status", json::Value::object()).value().get_string("account_id"),
      b.account_id);
  EXPECT_TRUE(fs::exists(other_root.path() / "quorvel" / "store.db"));
}

}  // namespace
}  // namespace qv
