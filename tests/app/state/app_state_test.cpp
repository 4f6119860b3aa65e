/*
 * Covers the state an App shares between threads: ranked mutexes that must be taken in rising
 * rank, the wiping of a pending identity, and the swap of store and identity by open_local_store.
 * Where a test holds both locks, it takes unlocked_identity before db, as the ranks demand. The
 * StateUnlock tests move one App between folders a and b, each with its own seed, and compare the
 * identity's db_key with the store's key to tell whether the two belong together.
 */
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <new>
#include <thread>

#include "app/state/app.hpp"
#include "app/state/local_store.hpp"
#include "app/state/lock_order.hpp"
#include "app/store/rows.hpp"
#include "core/identity/keys.hpp"
#include "tests/app/support/backend_fixture.hpp"

namespace qv {
namespace {

namespace fs = std::filesystem;
using qv::testing::TempFolder;

Key32 seed_of(std::uint8_t fill) {
  Key32 k;
  k.fill(fill);
  return k;
}

TEST(LockOrder, TheSlotsAreRankedInTheirOrder) {
  App app;
  // Listed from lowest rank to highest. The comparison is strict, so two slots sharing a rank fail
  // too; a slot missing from this list has its rank unchecked here.
  const RankedMutex* in_order[] = {
      &app.unlocked_identity.mutex, &app.relay.mutex,         &app.db.mutex,
      &app.pending_identity.mutex,  &app.home_node.mutex,     &app.sending_files.mutex,
      &app.receiving_files.mutex};
  for (std::size_t i = 1; i < std::size(in_order); ++i)
    EXPECT_LT(in_order[i - 1]->rank(), in_order[i]->rank());
  // Taking them in this order is allowed.
  std::lock_guard a(app.unlocked_identity.mutex);
  std::lock_guard b(app.db.mutex);
  std::lock_guard c(app.sending_files.mutex);
}

// Uses fresh mutexes, so the outcome depends on the two ranks alone. With db and db these are
// still two different objects: the abort comes from the equal ranks, not from locking one mutex
// twice.
void take_one_inside_the_other(LockRank first, LockRank second) {
  RankedMutex outer(first);
  RankedMutex inner(second);
  std::lock_guard a(outer);
  std::lock_guard b(inner);
}

TEST(LockOrderDeathTest, AWrongOrderAbortsNamingBothLocks) {
  if (!lock_order_checked()) GTEST_SKIP() << "the order is checked in debug and sanitizer builds";
  // This style runs the test binary again for each death check instead of continuing in a plain
  // fork, which matters when the process may have other threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    LockRank held, taken;
    const char* message;
  };
  const Case cases[] = {
      {LockRank::db, LockRank::unlocked_identity, "taking `unlocked_identity` while holding `db`"},
      {LockRank::pending_identity, LockRank::unlocked_identity,
       "taking `unlocked_identity` while holding `pending_identity`"},
      {LockRank::sending_files, LockRank::relay, "taking `relay` while holding `sending_files`"},
      {LockRank::db, LockRank::db, "taking `db` while holding `db`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    // The text is matched as a regular expression against what the dying child wrote to stderr, so
    // a crash for another reason does not pass.
    EXPECT_DEATH(take_one_inside_the_other(c.held, c.taken), c.message);
  }
}

TEST(LockOrder, ReleasedLocksNoLongerCount) {
  App app;
  { std::lock_guard a(app.db.mutex); }
  std::lock_guard b(app.unlocked_identity.mutex);  // db is no longer held
  std::lock_guard c(app.db.mutex);
}

// A released pending identity leaves none of its seed or (short, inline) password bytes in
// the memory it occupied.
TEST(PendingIdentity, ReleaseWipesSeedAndPassword) {
  // The record is built in a buffer that the test owns, so the bytes can still be looked at after
  // the destructor has run.
  alignas(PendingIdentity) unsigned char storage[sizeof(PendingIdentity)];
  auto* p = new (storage) PendingIdentity{
      .nickname = "amy",
      .password = SecretText(std::string("pw-12345")),
      .account_id = "AAAA-AAAA",
      .seed = SecretKey32(seed_of(0xA5)),
      .created_at = 1,
  };
  // Both offsets are worked out while the record is alive, since its accessors may not be called
  // once it is destroyed.
  const std::size_t seed_at = reinterpret_cast<unsigned char*>(p->seed.data()) - storage;
  const std::size_t password_at =
      reinterpret_cast<const unsigned char*>(p->password.view().data()) - storage;
  // A password too long for the string's inline storage would lie on the heap, and its offset
  // would mean nothing for this buffer. The 8 is the length of "pw-12345".
  ASSERT_LE(password_at + 8, sizeof storage);  // the password lives inside the record
  p->~PendingIdentity();
  // The seed was filled with 0xA5, so a zero in each of the 32 places can only come from the wipe.
  for (std::size_t i = 0; i < 32; ++i) EXPECT_EQ(storage[seed_at + i], 0) << i;
  for (std::size_t i = 0; i < 8; ++i) EXPECT_EQ(storage[password_at + i], 0) << i;
}

class StateUnlock : public ::testing::Test {
 protected:
  fs::path dir(const char* name) const { return root_.path() / name; }
  // Declared before app_, so it is destroyed after it: the App lets go of its store while the
  // folder object still exists.
  TempFolder root_;
  App app_;
};

TEST_F(StateUnlock, UnlockingBWhileAIsUnlockedLeavesOnlyB) {
  boost::asio::io_context io;
  ASSERT_TRUE(db::open_local_store(app_, dir("a"), seed_of(1), "a", 1).ok());
  {
    std::lock_guard u(app_.unlocked_identity.mutex);
    std::lock_guard d(app_.db.mutex);
    auto& me = *app_.unlocked_identity.value;
    ASSERT_TRUE(db::upsert_contact(*app_.db.value, "CCCC-CCCC", "c").ok());
    ASSERT_TRUE(db::set_contact_device_id(*app_.db.value, "CCCC-CCCC", "dev-c").ok());
    // Fills all three maps for A, so that an entry carried over into B's identity shows up in the
    // checks below.
    me.sessions["CCCC-CCCC"] = Session{};
    me.device_accounts["dev-c"] = "CCCC-CCCC";
    // The mailbox only needs an executor to be made; io is never run.
    me.answer_waiters["CCCC-CCCC"] = rtc::make_mailbox<rtc::SignalPayload>(io.get_executor()).first;
  }
  ASSERT_TRUE(db::open_local_store(app_, dir("b"), seed_of(2), "b", 2).ok());
  {
    std::lock_guard u(app_.unlocked_identity.mutex);
    std::lock_guard d(app_.db.mutex);
    const auto& me = *app_.unlocked_identity.value;
    EXPECT_EQ(me.nickname, "b");
    EXPECT_TRUE(me.sessions.empty());
    EXPECT_TRUE(me.device_accounts.empty());
    EXPECT_TRUE(me.answer_waiters.empty());
    EXPECT_EQ(app_.db.value->path, dir("b") / "store.db");
    EXPECT_TRUE(me.db_key == app_.db.value->key);
  }
  // A's store was saved and closed: it opens again with its contact.
  App again;
  ASSERT_TRUE(db::open_local_store(again, dir("a"), seed_of(1), "a", 1).ok());
  // This comes from the contact row and device id written to A's store. The entry put straight
  // into the map above was in memory only.
  EXPECT_EQ(again.unlocked_identity.value->device_accounts.at("dev-c"), "CCCC-CCCC");
}

TEST_F(StateUnlock, AFailedUnlockLeavesTheOpenIdentityAndStore) {
  ASSERT_TRUE(db::open_local_store(app_, dir("a"), seed_of(1), "a", 1).ok());
  // Another seed in the same folder does not open A's files.
  EXPECT_FALSE(db::open_local_store(app_, dir("a"), seed_of(2), "b", 2).ok());
  std::lock_guard u(app_.unlocked_identity.mutex);
  std::lock_guard d(app_.db.mutex);
  ASSERT_TRUE(app_.unlocked_identity.value && app_.db.value);
  EXPECT_EQ(app_.unlocked_identity.value->nickname, "a");
  EXPECT_TRUE(app_.unlocked_identity.value->db_key == app_.db.value->key);
  // The old store must still take writes, not merely be present.
  EXPECT_TRUE(db::upsert_contact(*app_.db.value, "DDDD-DDDD", "d").ok());
}

// Whoever holds both locks sees the store and the identity of one unlock, never the new store
// with the old identity's key (which would seal rows that the new store can never open).
TEST_F(StateUnlock, TheStoreAndTheIdentityChangeTogether) {
  ASSERT_TRUE(db::open_local_store(app_, dir("a"), seed_of(1), "a", 1).ok());
  std::atomic<bool> done{false};
  std::atomic<int> mismatches{0}, looks{0};
  std::thread watcher([&] {
    while (!done) {
      // Both locks are held for the whole comparison. With only one, the watcher could read the
      // two slots on either side of a swap and count a mismatch that no proper caller sees.
      std::lock_guard u(app_.unlocked_identity.mutex);
      std::lock_guard d(app_.db.mutex);
      // An empty slot is not a mismatch; only two present values with different keys count.
      if (app_.unlocked_identity.value && app_.db.value &&
          !(app_.unlocked_identity.value->db_key == app_.db.value->key))
        ++mismatches;
      ++looks;
    }
  });
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(db::open_local_store(app_, dir("b"), seed_of(2), "b", 2).ok());
    ASSERT_TRUE(db::open_local_store(app_, dir("a"), seed_of(1), "a", 1).ok());
  }
  done = true;
  watcher.join();
  EXPECT_EQ(mismatches, 0);
  // Shows that the watcher did look at least once, as zero mismatches would otherwise prove
  // nothing.
  EXPECT_GT(looks, 0);
}

}  // namespace
}  // namespace qv
