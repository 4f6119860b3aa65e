/*
 * Drives a node's store-and-forward queue with client frames: alice sends while bob is offline,
 * bob logs in to pull and acknowledge, and alice's connection collects the receipts. The fixture
 * keeps alice logged in throughout, so a drain of her client shows what the node told her since
 * the last one. Time moves only through the node's clock, and expiry happens when a test runs the
 * sweep. Looks into the queue itself take queue_mutex.
 */
#include <gtest/gtest.h>

#include "relay/queue.hpp"
#include "tests/relay/node_helpers.hpp"

namespace qv::relay::test {
namespace {

// Checks the ack's node_sig against the node's own signing key. The size test must come first,
// because Sig64View is built from a bare pointer and a fixed length of 64. The ack must have a
// payload.
bool node_signed(NodeState& s, const std::string& text, const Frame& ack) {
  auto sig = base64_decode(ack.payload->get_string("node_sig").value_or(""));
  if (!sig || sig->size() != 64) return false;
  return crypto::ed25519_verify(s.identity.signing_key.public_key, crypto::view_of(text),
                                crypto::Sig64View(sig->data(), 64));
}

class Storage : public ::testing::Test {
 protected:
  ClockedNode n;
  Account alice{1};
  // Bob is used with two devices, 0 and 1, so a frame for one device can be told from one for the
  // whole account.
  Account bob{2, 2};
  Account carol{3};

  void SetUp() override {
    n.register_account(alice);
    n.register_account(bob);
    n.register_account(carol);
    n.set_storage(bob, true);
    a = n.login(alice);
  }

  // Sends a storable frame to bob while he is offline; it must be queued.
  Frame store_for(const std::string& to) {
    Frame m = msg_frame(alice.device_id(), to, true);
    a->send(m);
    auto got = drain(*a);
    // A gtest ASSERT cannot be used in a function that returns a value, so the emptiness check
    // below guards got[0] instead.
    EXPECT_EQ(got.size(), 1u);
    if (!got.empty()) {
      EXPECT_EQ(code_of(got[0]), "E_STORED");
    }
    return m;
  }
  // Counts distinct mids over the whole node, not per recipient.
  std::size_t queued() {
    std::lock_guard lock(n.state().queue_mutex);
    return n.state().queue.mid_index.size();
  }
  Frame pull_frame() { return new_frame(FrameKind::Pull); }
  // Drains the acknowledging client so its next drain starts empty; alice's receipt stays unread
  // for the test to check.
  void acknowledge(TestClient& c, const Frame& m) {
    c.send(ack_of(m.mid));
    drain(c);
  }

  // Declared after n, so the client is destroyed before the node it talks to.
  std::unique_ptr<TestClient> a;
};

TEST_F(Storage, PullHandsOutUntilAcknowledgedWithSignedDeletion) {
  Frame first = store_for(bob.acct());
  Frame second = store_for(bob.acct());
  Frame own = store_for(bob.device_id(0));

  // Account frames first, then the device's own, then the answer to the pull; twice alike.
  auto b0 = n.login(bob, 0);
  // A pull removes nothing: both rounds give three frames and one answer.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    Frame pull = pull_frame();
    b0->send(pull);
    auto got = drain(*b0);
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0], first);
    EXPECT_EQ(got[1], second);
    EXPECT_EQ(got[2], own);
    EXPECT_TRUE(is_delivered_ack(got[3], pull.mid));
  }
  // A frame for one device is not handed to its sibling.
  auto b1 = n.login(bob, 1);
  b1->send(pull_frame());
  // Two account frames and the answer; the frame for device 0 is missing.
  EXPECT_EQ(drain(*b1).size(), 3u);

  const std::uint64_t bytes_before = [&] {
    std::lock_guard lock(n.state().queue_mutex);
    return queue_byte_count(n.state().queue, bob.acct());
  }();
  b0->send(ack_of(first.mid));
  drain(*b0);
  auto receipts = drain(*a);
  ASSERT_EQ(receipts.size(), 1u);
  const Frame& r = receipts[0];
  EXPECT_TRUE(is_delivered_ack(r, first.mid));
  // The receipt comes from the node itself, so it names no sender or recipient and is vouched for
  // by the signature checked below.
  EXPECT_FALSE(r.from);
  EXPECT_FALSE(r.to);
  auto deleted_at = r.payload->get_u64("deleted_at");
  ASSERT_TRUE(deleted_at);
  EXPECT_TRUE(node_signed(n.state(), deletion_signed_text(first.mid, *deleted_at), r));
  {
    // The braces release this lock before queued() takes the same mutex.
    std::lock_guard lock(n.state().queue_mutex);
    EXPECT_EQ(queue_byte_count(n.state().queue, bob.acct()),
              bytes_before - serialize_frame(first)->size());
  }
  EXPECT_EQ(queued(), 2u);

  Frame pull = pull_frame();
  b0->send(pull);
  auto got = drain(*b0);
  // The second account frame, the device's own and the answer remain.
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], second);
}

// Runs the two orders of acknowledgement and expiry; whichever comes first decides the status, and
// the later one must add no receipt.
TEST_F(Storage, EachStoredFrameGetsExactlyOneReceipt) {
  struct Case {
    const char* name;
    bool ack_first;  // acknowledged before the expiry sweep, or after it
    const char* status;
  } cases[] = {
      {"acknowledged, then swept", true, "delivered"},
      {"expired, then acknowledged", false, "expired"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Frame m = store_for(bob.acct());
    auto b = n.login(bob);
    if (c.ack_first) acknowledge(*b, m);

    // The sweeps run at ages 0, STORE_TTL_MS - 1 and STORE_TTL_MS, and the frame goes exactly at
    // the last.
    node_expiry_sweep_tick(n.state());
    n.advance(STORE_TTL_MS - 1);
    node_expiry_sweep_tick(n.state());
    if (!c.ack_first) {
      EXPECT_EQ(queued(), 1u) << "1 ms short of 24 hours";
    }
    n.advance(1);
    node_expiry_sweep_tick(n.state());
    EXPECT_EQ(queued(), 0u);
    if (!c.ack_first) acknowledge(*b, m);

    auto got = drain(*a);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].payload->get_string("status"), c.status);
    EXPECT_EQ(got[0].payload->get_string("ref_mid"), m.mid);
    if (!c.ack_first) {
      // An expiry receipt carries no deletion time, and its signed text is built from the mid
      // alone.
      EXPECT_FALSE(got[0].payload->find("deleted_at"));
      EXPECT_TRUE(node_signed(n.state(), expiry_signed_text(m.mid), got[0]));
    }
    // Bob has to be offline again before the next case stores a frame for him.
    n.close(std::move(b));
  }
}

// Only the device or account a stored frame waits for may have it deleted.
TEST_F(Storage, OnlyTheRecipientDeletesAStoredFrame) {
  struct Case {
    const char* name;
    std::string to;
  } cases[] = {{"account key", bob.acct()}, {"device key", bob.device_id(0)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Frame m = store_for(c.to);
    auto stranger = n.login(carol);
    acknowledge(*stranger, m);
    // For the account key the sibling is itself a recipient, so only the device case tries it.
    if (c.to == bob.device_id(0)) {
      auto sibling = n.login(bob, 1);
      acknowledge(*sibling, m);
    }
    EXPECT_EQ(queued(), 1u);
    EXPECT_TRUE(drain(*a).empty());

    auto b0 = n.login(bob, 0);
    acknowledge(*b0, m);
    EXPECT_EQ(queued(), 0u);
    auto got = drain(*a);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_TRUE(got[0].payload->find("deleted_at"));
    n.close(std::move(b0));
  }
}

TEST_F(Storage, DuplicateAndQuota) {
  Frame m = store_for(bob.acct());
  a->send(m);  // the same mid again: told "E_STORED" again, queued once
  auto again = drain(*a);
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(code_of(again[0]), "E_STORED");
  EXPECT_EQ(queued(), 1u);

  {
    std::lock_guard lock(n.state().queue_mutex);
    // Starts at 1 because m already holds one place: 1 + (QUEUE_MAX_FRAMES - 1) fills the queue
    // exactly, and the next frame is the first one over.
    for (std::size_t i = 1; i < QUEUE_MAX_FRAMES; ++i) {
      (void)queue_insert(n.state().queue, make_stored_frame("fill-" + std::to_string(i), "x",
                                                            bob.acct(), "{}", n.now()));
    }
  }
  Frame over = msg_frame(alice.device_id(), bob.acct(), true);
  a->send(over);
  auto got = drain(*a);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(code_of(got[0]), "E_QUOTA");
  // A frame refused for quota must not linger among the pending ones either.
  EXPECT_FALSE(n.state().pending.contains(over.mid));
}

TEST_F(Storage, RefusedRequests) {
  auto anonymous = n.connect();
  auto b = n.login(bob);
  struct Case {
    const char* name;
    TestClient* client;
    Frame frame;
    const char* code;
    const char* msg;
  } cases[] = {
      {"pull unauthenticated", anonymous.get(), pull_frame(), "E_AUTH", "not authenticated"},
      {"store.set as text", b.get(),
       frame_with_payload(new_frame(FrameKind::StoreSet),
                          json::Value::object({{"enabled", "true"}})),
       "E_AUTH", "bad store.set payload"},
      {"store.set without payload", b.get(), new_frame(FrameKind::StoreSet), "E_AUTH",
       "bad store.set payload"},
      {"store.set unauthenticated", anonymous.get(),
       frame_with_payload(new_frame(FrameKind::StoreSet), store_set_payload(true)), "E_AUTH",
       "auth required"},
  };
  // The anonymous client appears in the first and last cases, so its connection must survive a
  // refusal. Each error must also point back to the request's mid.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto e = error_of(c.client->request(c.frame));
    ASSERT_TRUE(e);
    EXPECT_EQ(error_code_name(e->code), c.code);
    EXPECT_EQ(e->msg, c.msg);
    EXPECT_EQ(e->ref_mid, c.frame.mid);
  }
}

TEST_F(Storage, TurningStorageOffKeepsWhatIsQueued) {
  Frame m = store_for(bob.acct());
  n.set_storage(bob, false);
  Frame refused = msg_frame(alice.device_id(), bob.acct(), true);
  a->send(refused);
  auto got = drain(*a);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(code_of(got[0]), "E_OFFLINE");
  auto b = n.login(bob);
  b->send(pull_frame());
  auto pulled = drain(*b);
  // The frame stored earlier and the answer to the pull; the refused one was never queued.
  ASSERT_EQ(pulled.size(), 2u);
  EXPECT_EQ(pulled[0], m);
}

}  // namespace
}  // namespace qv::relay::test
