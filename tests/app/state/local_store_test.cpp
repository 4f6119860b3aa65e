/*
 * Takes a data folder through unlock, close and unlock again, and checks what open_local_store
 * leaves on disk and in the App. The fixture's own App may unlock repeatedly, each time replacing
 * its open store. A second App plays another opener: it is refused until close() drops the first
 * store, and afterwards it shows what really reached the disk, as it starts with nothing in
 * memory. Cases that need a crash or another process run in a child.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <filesystem>
#include <string>

#include "app/state/app.hpp"
#include "app/state/local_store.hpp"
#include "app/store/rows.hpp"
#include "app/store/schema.hpp"
#include "core/identity/keys.hpp"
#include "tests/app/store/store_fixture.hpp"

namespace qv::db {
namespace {

namespace fs = std::filesystem;
using qv::testing::seed_of;

class LocalStore : public qv::testing::TempDataDir {
 protected:
  // Nickname and time are fixed, so a test varies only the seed; the first test reads "me" and 77
  // back from the identity.
  Result<void, std::string> unlock(std::uint8_t seed = 1) {
    return open_local_store(app_, seed_of(seed), "me", 77);
  }
  // Closes the open store (saving it), as the end of the program does.
  static void close(App& app) {
    std::lock_guard lock(app.db.mutex);
    app.db.value.reset();
  }
  // Needs an open store: close() empties this slot, and dereferencing it then is undefined. The
  // identity behind me() is left in place by close().
  Db& db() { return *app_.db.value; }
  UnlockedIdentity& me() { return *app_.unlocked_identity.value; }
  KeyView key() { return me().db_key.span(); }

  // Each field set here gets its own value, so the equality check after a reload also notices
  // fields that were mixed up.
  static Session sample_session() {
    Session s;
    s.ad = Bytes(64, 3);
    s.sas_material = Bytes(96, 4);
    s.ratchet.root_key.fill(5);
    s.ratchet.ns = 9;
    return s;
  }

  App app_;
};

TEST_F(LocalStore, FirstUnlockCreatesTheFolderAndFiles) {
  ASSERT_FALSE(fs::exists(data_dir()));
  ASSERT_TRUE(unlock().ok());
  EXPECT_EQ(fs::file_size(file("device.bin")), 60u);
  Bytes sealed = read(file("store.db"));
  // The key is derived again from the seed alone, which shows that the file on disk can be opened
  // without anything held by the App.
  auto key = derive_db_key(seed_of(1));
  auto image = open_sealed(key.span(), sealed);
  ASSERT_TRUE(image.ok());
  EXPECT_TRUE(me().sessions.empty());
  EXPECT_TRUE(me().device_accounts.empty());
  EXPECT_EQ(me().opk_next, OPK_NEXT_DEFAULT);
  EXPECT_EQ(me().nickname, "me");
  EXPECT_EQ(me().created_at, 77u);
  EXPECT_TRUE(me().db_key == key);
  EXPECT_EQ(me().identity.ik(), identity_from_seed(seed_of(1)).value().ik());
}

TEST_F(LocalStore, ReopeningFindsEverything) {
  ASSERT_TRUE(unlock().ok());
  // Kept to show that the later unlock reads the stored device key instead of making a new one.
  Key32 device = me().device_key.public_key;
  ASSERT_TRUE(upsert_contact(db(), "AAAA-AAAA", "alice").ok());
  ASSERT_TRUE(set_contact_device_id(db(), "AAAA-AAAA", "dev-a").ok());
  ASSERT_TRUE(save_session(db(), "AAAA-AAAA", key(), sample_session()).ok());
  ASSERT_TRUE(upsert_contact(db(), "BBBB-BBBB", "bob").ok());  // no session
  ASSERT_TRUE(set_contact_device_id(db(), "BBBB-BBBB", "dev-b").ok());
  ASSERT_TRUE(upsert_contact(db(), "CCCC-CCCC", "carol").ok());  // session that does not read
  // One zero byte takes the place of a sealed session. The unlock must still succeed and just
  // leave this session out. Carol has no device id either, so she is also absent from
  // device_accounts.
  ASSERT_TRUE(
      db().connection.exec("UPDATE contacts SET session_enc=x'00' WHERE account_id='CCCC-CCCC'")
          .ok());
  ASSERT_TRUE(insert_message(db(), {"m1", "in", "hi", "delivered", 1}, "AAAA-AAAA", key()).ok());
  close(app_);

  App later;
  ASSERT_TRUE(open_local_store(later, seed_of(1), "me", 77).ok());
  auto& u = *later.unlocked_identity.value;
  EXPECT_EQ(u.device_key.public_key, device);
  ASSERT_EQ(u.sessions.size(), 1u);
  EXPECT_EQ(u.sessions.at("AAAA-AAAA"), sample_session());
  EXPECT_EQ(u.device_accounts,
            (std::map<std::string, std::string>{{"dev-a", "AAAA-AAAA"}, {"dev-b", "BBBB-BBBB"}}));
  EXPECT_EQ(load_messages(*later.db.value, "AAAA-AAAA", u.db_key.span()).value().size(), 1u);
}

TEST_F(LocalStore, AnotherSeedFailsAndChangesNothing) {
  ASSERT_TRUE(unlock(1).ok());
  Bytes device = read(file("device.bin"));
  Bytes store = read(file("store.db"));
  Key32 ik = me().identity.ik();

  auto r = unlock(2);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "decrypt failed (wrong key or tampered)");
  // The failed attempt ran over a folder that seed 1 had open, so both files must still be the
  // ones that seed 1 opens.
  EXPECT_EQ(read(file("device.bin")), device);
  EXPECT_EQ(read(file("store.db")), store);
  EXPECT_EQ(me().identity.ik(), ik);
  EXPECT_TRUE(upsert_contact(db(), "AAAA-AAAA", "still usable").ok());
}

TEST_F(LocalStore, DeviceFileOfTheWrongSize) {
  fs::create_directories(data_dir());
  auto key = derive_db_key(seed_of(1));
  // Sealed with the right key but holding 31 bytes, so decryption succeeds and it is the length
  // that gets the file refused.
  write(file("device.bin"), seal_bytes(key.span(), Bytes(31, 1)).value());
  auto r = unlock();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "device.bin 损坏");
  EXPECT_FALSE(app_.db.value.has_value());
}

TEST_F(LocalStore, AnUnreadableDeviceFileIsNotReplaced) {
  fs::create_directories(data_dir());
  // A link to itself exists but cannot be followed, which Linux reports as error 40. That differs
  // from a missing file, so the unlock must fail rather than take it for a first run and make a
  // new device key.
  fs::create_symlink("device.bin", file("device.bin"));
  auto r = unlock();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Too many levels of symbolic links (os error 40)");
  EXPECT_TRUE(fs::is_symlink(file("device.bin")));
  EXPECT_FALSE(fs::exists(file("store.db")));
}

// A crash or a full disk while "device.bin" is first written (the child is killed by the file
// size limit part-way through the write) must not leave a file that keeps unlocking from
// working: the next unlock makes the device key and it stays from then on.
TEST_F(LocalStore, ACrashWhileTheDeviceFileIsFirstWrittenIsRecovered) {
  // The finished file is 60 bytes, so these limits stop the write before its first byte, half way,
  // and one byte short of the end.
  for (rlim_t written : {0, 30, 59}) {
    SCOPED_TRACE(written);
    fs::remove_all(data_dir());
    qv::testing::Child child([&] {
      // Set inside the child, so the limit does not bind the test process. The return codes only
      // appear when something went otherwise: 1 if the limit was refused, 2 if the unlock ran on
      // without being killed.
      rlimit limit{written, written};
      if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 1;
      App crashing;
      (void)open_local_store(crashing, seed_of(1), "me", 77);
      return 2;
    });
    ASSERT_TRUE(child.started());
    int status = child.wait();
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) << "status " << status;
    // Partial bytes must not appear under the final name, where the next unlock would take them
    // for a damaged device file and refuse.
    EXPECT_FALSE(fs::exists(file("device.bin")));

    ASSERT_TRUE(unlock().ok());
    EXPECT_EQ(fs::file_size(file("device.bin")), 60u);
    EXPECT_FALSE(fs::exists(file("device.tmp")));
    Key32 device = me().device_key.public_key;
    close(app_);
    // A second unlock proves that the key made after the crash was stored, and is not made anew
    // each time.
    ASSERT_TRUE(unlock().ok());
    EXPECT_EQ(me().device_key.public_key, device);
    close(app_);
  }
}

// While a store is open its data folder is refused to every other opener, in this process or
// another, and the files are left as they were; the same application may unlock again.
TEST_F(LocalStore, ADataFolderIsOpenedOnceAtATime) {
  ASSERT_TRUE(unlock().ok());
  Key32 device = me().device_key.public_key;
  Bytes device_file = read(file("device.bin"));
  Bytes store_file = read(file("store.db"));

  App second;
  // Refusal within one process needs its own check: a lock owned by the process, as fcntl record
  // locks are, would let this second App through.
  auto r = open_local_store(second, seed_of(1), "me", 77);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), DATA_FOLDER_IN_USE);
  EXPECT_FALSE(second.db.value.has_value());
  EXPECT_FALSE(second.unlocked_identity.value.has_value());

  qv::testing::Child other_process([] {
    App app;
    auto r = open_local_store(app, seed_of(1), "me", 77);
    // Exit status 0 stands for the expected refusal alone; an unlock that succeeds, or fails with
    // another text, gives 1.
    return !r.ok() && r.error() == DATA_FOLDER_IN_USE ? 0 : 1;
  });
  ASSERT_TRUE(other_process.started());
  int status = other_process.wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;

  EXPECT_EQ(read(file("device.bin")), device_file);
  EXPECT_EQ(read(file("store.db")), store_file);
  ASSERT_TRUE(unlock().ok());  // again, by the application that holds the folder
  EXPECT_EQ(me().device_key.public_key, device);
  EXPECT_TRUE(upsert_contact(db(), "AAAA-AAAA", "alice").ok());

  // Closing the store frees the folder for the next opener, and locks out the first.
  close(app_);
  ASSERT_TRUE(open_local_store(second, seed_of(1), "me", 77).ok());
  // Alice was added through the first App just before it closed, so finding her here shows that
  // closing saved the row.
  EXPECT_EQ(list_contacts_rows(second.db.value->connection).value().size(), 1u);
  r = unlock();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), DATA_FOLDER_IN_USE);
}

TEST_F(LocalStore, OpkNextFromTheKvTable) {
  struct Case {
    const char* name;
    // A value of exactly four bytes is read low byte first: 4c 04 is 0x04 * 256 + 0x4c = 1024 + 76
    // = 1100. No row, or one of 3 or 5 bytes, gives the default of 1000.
    std::optional<Bytes> stored;
    std::uint32_t expected;
  } cases[] = {
      {"none", std::nullopt, 1000},
      {"3 bytes", Bytes{1, 2, 3}, 1000},
      {"5 bytes", Bytes(5, 1), 1000},
      {"1000", Bytes{0xe8, 0x03, 0, 0}, 1000},
      {"1100", Bytes{0x4c, 0x04, 0, 0}, 1100},
  };
  ASSERT_TRUE(unlock().ok());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      // Clears whatever the case before left, so that each case sees only its own row or none.
      auto st = db().connection.prepare("DELETE FROM kv").value();
      ASSERT_TRUE(st.run().ok());
    }
    if (c.stored) {
      auto st = db().connection
                    .prepare(
                        "INSERT INTO kv(k, v) VALUES(?1,?2)\n"
                        "      ON CONFLICT(k) DO UPDATE SET v=excluded.v")
                    .value();
      ASSERT_TRUE(st.bind_text(1, "opk_next").ok());
      ASSERT_TRUE(st.bind_blob(2, *c.stored).ok());
      ASSERT_TRUE(st.run().ok());
    }
    // The row was changed by plain SQL, so it is saved here explicitly before the unlock reads the
    // store again.
    ASSERT_TRUE(persist_store(db()).ok());
    ASSERT_TRUE(unlock().ok());
    EXPECT_EQ(me().opk_next, c.expected);
  }
}

TEST_F(LocalStore, TheOpenStoreIsSavedBeforeTheNewOneIsRead) {
  ASSERT_TRUE(unlock().ok());
  // A change whose save failed lives only in the open store ...
  fs::create_directory(file("db.tmp"));
  ::testing::internal::CaptureStderr();
  // The insert must answer ok although a directory stands in the place of db.tmp, because the row
  // is already in the open store.
  ASSERT_TRUE(insert_message(db(), {"m1", "out", "late", "sent", 1}, "A", key()).ok());
  ::testing::internal::GetCapturedStderr();
  // Removed before the unlock, so that its save of the open store can go through.
  fs::remove(file("db.tmp"));
  // ... and must reach the store that the next unlock opens.
  ASSERT_TRUE(unlock().ok());
  EXPECT_EQ(load_messages(db(), "A", key()).value().size(), 1u);
  ASSERT_TRUE(insert_message(db(), {"m2", "out", "next", "sent", 2}, "A", key()).ok());
  close(app_);
  App later;
  ASSERT_TRUE(open_local_store(later, seed_of(1), "me", 77).ok());
  // The two are m1, which only the save during the unlock could bring to disk, and m2, written to
  // the store opened after it.
  EXPECT_EQ(load_messages(*later.db.value, "A", later.unlocked_identity.value->db_key.span())
                .value()
                .size(),
            2u);
}

TEST_F(LocalStore, ReleaseWipesTheSecrets) {
  ASSERT_TRUE(unlock().ok());
  // Checking that the entry went in gives the empty map at the end its meaning.
  ASSERT_TRUE(me().sessions.emplace("A", sample_session()).second);
  // Called directly instead of destroying the identity, so the object stays alive and its secrets
  // can be compared with zero.
  release_unlocked_identity(me());
  const Key32 zero{};
  EXPECT_EQ(me().identity.signing_key.secret.bytes(), zero);
  EXPECT_EQ(me().identity.x25519_secret.bytes(), zero);
  EXPECT_EQ(me().device_key.secret.bytes(), zero);
  EXPECT_EQ(me().db_key.bytes(), zero);
  EXPECT_TRUE(me().sessions.empty());
}

}  // namespace
}  // namespace qv::db
