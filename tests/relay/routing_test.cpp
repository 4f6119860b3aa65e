/*
 * Follows messages through a running node: live delivery, acknowledgement back to the sender, and
 * the fallback to storage or an error notice. A frame that reaches an online recipient waits in
 * the node's pending map until an addressed device acknowledges it or the timeout sweep takes it;
 * a frame for an offline recipient is decided at once. Tests send on one connection, drain the
 * others and compare, looking into the node's state where silence alone would not tell what
 * happened. Time moves through advance(), and the sweep is called by hand.
 */
#include <gtest/gtest.h>

#include "relay/queue.hpp"
#include "relay/routing.hpp"
#include "tests/relay/node_helpers.hpp"

namespace qv::relay::test {
namespace {

class Routing : public ::testing::Test {
 protected:
  ClockedNode n;
  Account alice{1};
  Account bob{2, 2};  // two devices
  Account carol{3};

  void SetUp() override {
    for (const Account* a : {&alice, &bob, &carol}) n.register_account(*a);
  }
};

TEST_F(Routing, AccountMessageReachesEveryConnectionAndAckReachesSender) {
  auto a = n.login(alice);
  auto b1 = n.login(bob, 0);
  auto b2 = n.login(bob, 1);
  auto b2_again = n.login(bob, 1);

  Frame m = msg_frame(alice.device_id(), bob.acct());
  a->send(m);
  EXPECT_TRUE(drain(*a).empty()) << "the sender hears nothing before an acknowledgement";
  for (TestClient* c : {b1.get(), b2.get(), b2_again.get()}) {
    auto got = drain(*c);
    // Delivery is per connection, not per device: device 1 is logged in twice and gets the frame
    // on both. The frame arrives exactly as it was sent.
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], m);
  }

  b2->send(ack_of(m.mid, std::nullopt, AckStatus::Delivered, /*opk_low=*/true));
  drain(*b2);
  auto acks = drain(*a);
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_TRUE(is_delivered_ack(acks[0], m.mid));
  // The sender sees which device acknowledged, even though the message was addressed to the
  // account as a whole.
  EXPECT_EQ(acks[0].from, bob.device_id(1));
  EXPECT_EQ(acks[0].to, alice.device_id());
  EXPECT_EQ(acks[0].payload->get_bool("opk_low"), true);
  // "deleted_at" marks the receipt for a frame taken out of storage. This one was delivered live
  // and never stored.
  EXPECT_FALSE(acks[0].payload->find("deleted_at"));

  // The delivery has ended: a second acknowledgement changes nothing.
  b1->send(ack_of(m.mid));
  drain(*b1);
  EXPECT_TRUE(drain(*a).empty());
}

TEST_F(Routing, NoticesForRecipientsThatCannotTakeTheFrame) {
  n.set_storage(carol, true);
  std::string lower = carol.id();
  // The cast to unsigned char is needed because tolower is undefined for negative values other
  // than EOF, and char may be signed.
  for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  // Two conditions must both hold before an offline frame is stored: the frame asks for it and the
  // recipient account has storage on. An unknown recipient gives E_NOUSER even when storage is
  // asked for. The lower-case id with blanks after the prefix ends up under Carol's normal key, so
  // both spellings share one queue.
  struct Case {
    const char* name;
    std::string to;
    bool store;
    const char* code;
    std::string stored_key;  // where the frame must lie afterwards, if stored
  } cases[] = {
      {"unknown account", "acct:AAAA-AAAA", true, "E_NOUSER", ""},
      {"unknown device", std::string(64, 'f'), true, "E_NOUSER", ""},
      {"blank before the prefix is a device id", " " + carol.acct(), true, "E_NOUSER", ""},
      {"offline, no store asked", bob.acct(), false, "E_OFFLINE", ""},
      {"offline, storage off", bob.acct(), true, "E_OFFLINE", ""},
      {"device offline, storage off", bob.device_id(), true, "E_OFFLINE", ""},
      {"offline, store asked and on", carol.acct(), true, "E_STORED", carol.acct()},
      {"lower case with blanks", "acct: " + lower + " ", true, "E_STORED", carol.acct()},
      {"device, store asked and on", carol.device_id(), true, "E_STORED", carol.device_id()},
      {"device, no store asked", carol.device_id(), false, "E_OFFLINE", ""},
  };
  auto a = n.login(alice);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Frame m = msg_frame(alice.device_id(), c.to, c.store);
    a->send(m);
    auto got = drain(*a);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(code_of(got[0]), c.code);
    EXPECT_EQ(got[0].payload->get_string("ref_mid"), m.mid);
    EXPECT_EQ(got[0].payload->get_string("msg"), "");
    // The lock covers the lookup and the read through the iterator, and is released at the end of
    // each pass before the next frame is sent.
    std::lock_guard lock(n.state().queue_mutex);
    auto where = n.state().queue.mid_index.find(m.mid);
    EXPECT_EQ(where == n.state().queue.mid_index.end() ? "" : where->second, c.stored_key);
  }
}

TEST_F(Routing, FramesNotFromTheConnectionsDeviceAreDropped) {
  auto a = n.login(alice);
  auto b = n.login(bob);
  // Sent on Alice's connection but naming Carol's device as the sender; the node compares the two
  // and drops the frame without telling anyone.
  Frame forged = msg_frame(carol.device_id(), bob.acct());
  Frame no_to = msg_frame(alice.device_id(), bob.acct());
  no_to.to.reset();
  auto unauthenticated = n.connect();
  for (const Frame& f : {forged, no_to}) a->send(f);
  unauthenticated->send(msg_frame(alice.device_id(), bob.acct()));
  EXPECT_TRUE(drain(*a).empty());
  EXPECT_TRUE(drain(*unauthenticated).empty());
  EXPECT_TRUE(drain(*b).empty());
  // Nothing may stay pending either, or the sweep would later produce a notice for a dropped
  // frame.
  EXPECT_EQ(pending_count(n.state()), 0u);
}

// Only a device the frame was addressed to may acknowledge it.
TEST_F(Routing, AcknowledgementOnlyFromAnAddressedDevice) {
  struct Case {
    const char* name;
    std::string to;
    std::size_t acker_device;  // of bob, or carol when it is 9
    bool accepted;
  } cases[] = {
      {"another account's device", bob.acct(), 9, false},
      {"any device of the account", bob.acct(), 1, true},
      {"the addressed device", bob.device_id(0), 0, true},
      {"a sibling of the addressed device", bob.device_id(0), 1, false},
  };
  auto a = n.login(alice);
  auto b0 = n.login(bob, 0);
  auto b1 = n.login(bob, 1);
  auto c = n.login(carol);
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Frame m = msg_frame(alice.device_id(), tc.to);
    a->send(m);
    drain(*a);
    // Device number 9 selects Carol's connection; 0 and 1 select Bob's devices.
    TestClient& acker = tc.acker_device == 9 ? *c : tc.acker_device == 0 ? *b0 : *b1;
    acker.send(ack_of(m.mid));
    drain(acker);
    auto got = drain(*a);
    EXPECT_EQ(got.size(), tc.accepted ? 1u : 0u);
    // A refused acknowledgement leaves the delivery open, so a rightful device can still end it.
    // Such leftovers do not disturb later cases, since each pass looks up the mid of its own
    // message.
    EXPECT_EQ(n.state().pending.contains(m.mid), !tc.accepted);
  }
  drain(*b0);
  drain(*b1);
}

TEST_F(Routing, UnacknowledgedFrameFallsBackAfterSixSeconds) {
  // Storage is on for Bob in both cases, so the different outcome comes from the frame's own store
  // flag.
  n.set_storage(bob, true);
  struct Case {
    const char* name;
    bool store;
    const char* code;
  } cases[] = {
      {"store asked and on", true, "E_STORED"},
      {"no store asked", false, "E_OFFLINE"},
  };
  auto a = n.login(alice);
  auto b = n.login(bob);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Frame m = msg_frame(alice.device_id(), bob.acct(), c.store);
    a->send(m);
    drain(*a);
    ASSERT_EQ(drain(*b).size(), 1u);

    // The first sweep runs at an age of 5999 ms and must do nothing; one more millisecond makes
    // 6000 and the frame is due. The boundary itself counts as expired.
    n.advance(ACK_TIMEOUT_MS - 1);
    node_ack_sweep_tick(n.state());
    EXPECT_TRUE(drain(*a).empty()) << "5999 ms is not yet due";

    n.advance(1);
    node_ack_sweep_tick(n.state());
    auto got = drain(*a);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(code_of(got[0]), c.code);

    // A late acknowledgement of a frame moved to storage deletes it with a receipt.
    b->send(ack_of(m.mid));
    drain(*b);
    got = drain(*a);
    // Without storage the timeout has already ended the delivery, so the late acknowledgement
    // finds nothing and the sender hears no more.
    EXPECT_EQ(got.size(), c.store ? 1u : 0u);
    if (c.store) {
      ASSERT_EQ(got.size(), 1u);
      EXPECT_TRUE(got[0].payload->find("deleted_at"));
    }
  }
}

TEST(PendingDue, AgeFromSentAt) {
  std::unordered_map<std::string, PendingDelivery> pending;
  pending["live-old"] = PendingDelivery{"s", "r", "{}", 0, 1000, false};
  pending["live-young"] = PendingDelivery{"s", "r", "{}", 1, 1001, false};
  pending["stored-old"] = PendingDelivery{"s", "r", "{}", 2, 0, true};
  pending["future"] = PendingDelivery{"s", "r", "{}", 3, 99999, false};
  // With a timeout of 6000, now is 7000. "live-old", sent at 1000, is exactly due; "live-young" is
  // 1 ms short. "stored-old" is older than both but excluded by its final flag. "future" lies
  // after now, where an unsigned subtraction would wrap to an enormous age, so it must not be
  // reported.
  auto due = pending_due(pending, 1000 + ACK_TIMEOUT_MS);
  ASSERT_EQ(due.size(), 1u);
  EXPECT_EQ(due[0].first, "live-old");
}

}  // namespace
}  // namespace qv::relay::test
