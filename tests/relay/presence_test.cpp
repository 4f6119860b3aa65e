/*
 * Drives a relay node through client connections and checks how presence subscriptions are
 * answered and how online changes are pushed. The fixture registers Alice with one device and Bob
 * with two before each test, but logs nobody in. Two kinds of traffic arrive as PresencePub
 * frames: the direct reply to a subscription, which carries a "snapshot", and later change
 * notices, which carry "online". Tests read the first with request() and the second by draining a
 * connection and filtering with changes().
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "tests/relay/node_helpers.hpp"

namespace qv::relay::test {
namespace {

Frame sub_frame(const std::vector<std::string>& ids) {
  return frame_with_payload(new_frame(FrameKind::PresenceSub), presence_sub_payload(ids));
}

// Each connection is locked only while its own set is read, so the sum is exact only when no
// subscription changes meanwhile. The callers count after the reply has arrived.
std::size_t subs_of_all(NodeState& s) {
  std::size_t n = 0;
  for (const Connection& c : s.all_connections()) {
    std::lock_guard lock(c->mutex);
    n += c->presence_subs.size();
  }
  return n;
}

// A change notice {account_id, device_id, online}.
struct Change {
  std::string device_id;
  bool online;
  bool operator==(const Change&) const = default;
};
// A snapshot reply has the same frame kind as a notice but no top-level "online" member, so it is
// skipped here and does not distort the expected lists. Arrival order is kept.
std::vector<Change> changes(const std::vector<Frame>& frames) {
  std::vector<Change> out;
  for (const Frame& f : frames) {
    if (f.kind != FrameKind::PresencePub || !f.payload || !f.payload->find("online")) continue;
    out.push_back(
        {f.payload->get_string("device_id").value_or(""), *f.payload->get_bool("online")});
  }
  return out;
}

class Presence : public ::testing::Test {
 protected:
  ClockedNode n;
  Account alice{1};
  Account bob{2, 2};

  void SetUp() override {
    n.register_account(alice);
    n.register_account(bob);
  }
};

TEST_F(Presence, RequestSizeLimit) {
  struct Case {
    const char* name;
    std::size_t count;
    bool accepted;
  } cases[] = {{"2000 ids", 2000, true}, {"2001 ids", 2001, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cl = n.connect();
    // The list holds count - 1 copies of one unknown id with Bob's id last. The 2001 case
    // therefore names just two distinct accounts and is still refused, so the limit applies to the
    // length of the list before repeated ids are merged.
    std::vector<std::string> ids(c.count - 1, "NOPE-0000");
    ids.push_back(bob.id());
    Frame sub = sub_frame(ids);
    auto reply = cl->request(sub);
    ASSERT_TRUE(reply);
    if (c.accepted) {
      EXPECT_EQ(reply->kind, FrameKind::PresencePub);
      EXPECT_EQ(reply->payload->get_string("ref_mid"), sub.mid);
      // The two entries are Bob's two devices; the 1999 unknown ids add nothing to the snapshot or
      // to the stored subscriptions.
      EXPECT_EQ(reply->payload->find("snapshot")->as_array()->size(), 2u);
      EXPECT_EQ(subs_of_all(n.state()), 2u);
    } else {
      auto e = error_of(reply);
      ASSERT_TRUE(e);
      EXPECT_EQ(e->code, ErrorCode::E_RATE);
      EXPECT_EQ(e->msg, "too many subs");
      EXPECT_EQ(e->ref_mid, sub.mid);
      EXPECT_EQ(subs_of_all(n.state()), 0u);
    }
    // The accepted case leaves two subscriptions on its connection. They must be gone before the
    // refused case expects a total of zero.
    n.close(std::move(cl));
  }
}

TEST_F(Presence, SnapshotListsRequestedDevices) {
  auto b0 = n.login(bob, 0);
  struct Case {
    const char* name;
    json::Value payload;
    std::vector<std::pair<std::string, bool>> snapshot;
  } cases[] = {
      {"one online, one not",
       presence_sub_payload({bob.id()}),
       {{bob.device_id(0), true}, {bob.device_id(1), false}}},
      // An id named twice counts once.
      {"an account twice",
       presence_sub_payload({alice.id(), alice.id()}),
       {{alice.device_id(), false}}},
      {"unknown account", presence_sub_payload({"AAAA-AAAA"}), {}},
      {"ids as text", json::Value::object({{"account_ids", bob.id()}}), {}},
      {"a number in the list",
       json::Value::object({{"account_ids", json::Value::array({bob.id(), 5})}}),
       {}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cl = n.connect();
    Frame sub = frame_with_payload(new_frame(FrameKind::PresenceSub), c.payload);
    auto reply = cl->request(sub);
    ASSERT_TRUE(reply && reply->payload);
    std::vector<std::pair<std::string, bool>> got;
    for (const json::Value& e : *reply->payload->find("snapshot")->as_array()) {
      got.emplace_back(*e.get_string("device_id"), *e.get_bool("online"));
    }
    // Both sides are sorted because the order of devices within a snapshot is not part of what is
    // checked.
    std::sort(got.begin(), got.end());
    std::sort(c.snapshot.begin(), c.snapshot.end());
    EXPECT_EQ(got, c.snapshot);
  }
}

TEST_F(Presence, ChangesReachFollowersButNotTheDeviceItself) {
  auto follower = n.connect();  // unauthenticated connections may follow too
  ASSERT_TRUE(follower->request(sub_frame({bob.id()})));
  auto b0 = n.login(bob, 0);
  // Device 0 follows its own account, yet its expected lists below name device 1 alone, while the
  // other follower also sees device 0 come online.
  ASSERT_TRUE(b0->request(sub_frame({bob.id()})));

  auto b1 = n.login(bob, 1);
  // A second login of a device already online is announced again, which is why {device 1, true}
  // appears twice below.
  auto b1_again = n.login(bob, 1);
  EXPECT_EQ(changes(drain(*follower)),
            (std::vector<Change>{
                {bob.device_id(0), true}, {bob.device_id(1), true}, {bob.device_id(1), true}}));
  EXPECT_EQ(changes(drain(*b0)),
            (std::vector<Change>{{bob.device_id(1), true}, {bob.device_id(1), true}}));

  // Device 1 stays online while one of its two connections is left.
  n.close(std::move(b1));
  EXPECT_TRUE(changes(drain(*follower)).empty());
  n.close(std::move(b1_again));
  EXPECT_EQ(changes(drain(*follower)), (std::vector<Change>{{bob.device_id(1), false}}));
  EXPECT_EQ(changes(drain(*b0)), (std::vector<Change>{{bob.device_id(1), false}}));
}

TEST_F(Presence, PingIsAnsweredWithPong) {
  for (bool authenticated : {false, true}) {
    SCOPED_TRACE(authenticated);
    auto cl = authenticated ? n.login(alice) : n.connect();
    Frame ping = new_frame(FrameKind::Ping);
    auto pong = cl->request(ping);
    ASSERT_TRUE(pong);
    EXPECT_EQ(pong->kind, FrameKind::Pong);
    EXPECT_NE(pong->mid, ping.mid);
    EXPECT_EQ(pong->from, "");
    // The address must be present and empty: an unset optional would not compare equal to "".
    EXPECT_EQ(pong->to, "");
    EXPECT_FALSE(pong->payload);
  }
}

}  // namespace
}  // namespace qv::relay::test
