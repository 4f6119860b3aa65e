/*
 * Checks the in-memory store of frames waiting for offline recipients: its limits, duplicate
 * handling, removal and expiry. The queue is a plain value passed to free functions, so the tests
 * need no node and no clock, and times are passed in as numbers. Frames are grouped by recipient
 * key, while mid_index spans the whole queue; insert, removal and expiry must keep that index and
 * the per-key counts in step. Several tests therefore check both after one operation.
 */
#include "relay/queue.hpp"

#include <gtest/gtest.h>

#include <string>

namespace qv::relay {
namespace {

constexpr std::uint64_t T0 = 1'700'000'000'000;

// The text is exactly the given number of bytes, and the byte counts asserted below equal that
// number: mid, sender and key do not count towards the quota.
StoredFrame frame(const std::string& mid, const std::string& key, std::size_t bytes = 10,
                  std::uint64_t at = T0) {
  return make_stored_frame(mid, "sender-dev", key, std::string(bytes, 'x'), at);
}

std::string mid_n(int n) {
  return "mid-" + std::to_string(n);
}

TEST(FrameQueue, FrameLimitPerKey) {
  FrameQueue q;
  for (int i = 0; i < 1999; ++i)
    ASSERT_EQ(queue_insert(q, frame(mid_n(i), "acct:A")), QueueInsert::Queued);
  // 1999 waiting: one more fits, the one after that does not.
  EXPECT_EQ(queue_insert(q, frame(mid_n(1999), "acct:A")), QueueInsert::Queued);
  EXPECT_EQ(queue_insert(q, frame(mid_n(2000), "acct:A")), QueueInsert::OverQuota);
  EXPECT_EQ(queue_frame_count(q, "acct:A"), 2000u);
  // A refused frame must leave no index entry, or sending it again once there is room would be
  // reported as a duplicate.
  EXPECT_FALSE(q.mid_index.contains(mid_n(2000)));
  // Other keys are not affected by a full one.
  EXPECT_EQ(queue_insert(q, frame(mid_n(2001), "acct:B")), QueueInsert::Queued);
}

TEST(FrameQueue, ByteLimitPerKey) {
  struct Case {
    const char* name;
    std::uint64_t first;
    std::uint64_t second;
    QueueInsert expect;
  } cases[] = {
      {"reaches the limit exactly", QUEUE_MAX_BYTES - 100, 100, QueueInsert::Queued},
      {"one byte over", QUEUE_MAX_BYTES - 100, 101, QueueInsert::OverQuota},
      {"one frame of the whole limit", 0, QUEUE_MAX_BYTES, QueueInsert::Queued},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FrameQueue q;
    // A first size of 0 means that nothing is queued beforehand, so the third case offers a single
    // frame as large as the whole limit to an empty key.
    if (c.first) {
      ASSERT_EQ(queue_insert(q, frame("a", "dev1", c.first)), QueueInsert::Queued);
    }
    EXPECT_EQ(queue_insert(q, frame("b", "dev1", c.second)), c.expect);
    // A refused frame adds nothing: one byte over, the count stays at QUEUE_MAX_BYTES - 100,
    // whereas the exact fit brings it to QUEUE_MAX_BYTES.
    const std::uint64_t want = c.first + (c.expect == QueueInsert::Queued ? c.second : 0);
    EXPECT_EQ(queue_byte_count(q, "dev1"), want);
    EXPECT_EQ(queue_insert(q, frame("c", "dev2", 1)), QueueInsert::Queued);
  }
}

TEST(FrameQueue, DuplicateMidIsQueuedOnce) {
  FrameQueue q;
  ASSERT_EQ(queue_insert(q, frame("m1", "acct:A", 10, T0)), QueueInsert::Queued);
  EXPECT_EQ(queue_insert(q, frame("m1", "acct:A", 10, T0 + 5)), QueueInsert::Duplicate);
  // A mid is queued once in the whole node, also under another key.
  EXPECT_EQ(queue_insert(q, frame("m1", "acct:B", 10, T0 + 5)), QueueInsert::Duplicate);
  EXPECT_EQ(queue_byte_count(q, "acct:A"), 10u);
  EXPECT_EQ(queue_frame_count(q, "acct:B"), 0u);
  auto left = queue_pending_for(q, "acct:A");
  ASSERT_EQ(left.size(), 1u);
  // The first copy wins. Sending it again 5 ms later does not renew the storage time, so repeats
  // cannot prolong a frame's life.
  EXPECT_EQ(left[0].stored_at, T0);
}

TEST(FrameQueue, RemoveByMidTakesOnceAndKeepsOrder) {
  FrameQueue q;
  for (const char* m : {"m1", "m2", "m3"})
    ASSERT_EQ(queue_insert(q, frame(m, "k", 7)), QueueInsert::Queued);
  auto taken = queue_remove_by_mid(q, "m2");
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->mid, "m2");
  EXPECT_EQ(taken->key, "k");
  EXPECT_FALSE(queue_remove_by_mid(q, "m2"));
  EXPECT_FALSE(queue_remove_by_mid(q, "never"));
  // Three frames of 7 bytes make 21; taking one leaves 14, and the two failed removals subtract
  // nothing.
  EXPECT_EQ(queue_byte_count(q, "k"), 14u);
  auto left = queue_pending_for(q, "k");
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(left[0].mid, "m1");
  EXPECT_EQ(left[1].mid, "m3");
  EXPECT_TRUE(queue_pending_for(q, "other").empty());
}

TEST(FrameQueue, ExpiresAtTwentyFourHours) {
  // "old" is stored at T0, "young" 1 ms later.
  struct Case {
    const char* name;
    // A frame goes when its storage time is at or before now minus the lifetime. At exactly 24 h
    // the cutoff is T0, so "old" goes and "young", stored at T0 + 1, stays with its 3 bytes. One
    // millisecond earlier the cutoff is T0 - 1 and both stay, 5 + 3 = 8 bytes.
    std::uint64_t now;
    std::size_t gone;
    std::uint64_t bytes_left;
  } cases[] = {
      {"1 ms before", T0 + STORE_TTL_MS - 1, 0, 8},
      {"exactly 24 h", T0 + STORE_TTL_MS, 1, 3},
      {"a sweep later", T0 + STORE_TTL_MS + 60'000, 2, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FrameQueue q;
    ASSERT_EQ(queue_insert(q, frame("old", "k", 5, T0)), QueueInsert::Queued);
    ASSERT_EQ(queue_insert(q, frame("young", "k", 3, T0 + 1)), QueueInsert::Queued);
    auto gone = queue_expire(q, expiry_cutoff(c.now));
    ASSERT_EQ(gone.size(), c.gone);
    EXPECT_EQ(queue_byte_count(q, "k"), c.bytes_left);
    EXPECT_EQ(q.mid_index.size(), 2 - c.gone);
    if (c.gone > 0) {
      EXPECT_EQ(gone[0].mid, "old");
      // Taken out by the sweep, so an acknowledgement finds nothing left to delete.
      EXPECT_FALSE(queue_remove_by_mid(q, "old"));
    }
  }
}

TEST(FrameQueue, CutoffNeverWrapsBeforeTwentyFourHours) {
  // The times are unsigned, so a plain subtraction would wrap to a huge cutoff and expire
  // everything. The result stops at 0 instead.
  EXPECT_EQ(expiry_cutoff(0), 0u);
  EXPECT_EQ(expiry_cutoff(STORE_TTL_MS - 1), 0u);
  EXPECT_EQ(expiry_cutoff(STORE_TTL_MS + 7), 7u);
}

}  // namespace
}  // namespace qv::relay
